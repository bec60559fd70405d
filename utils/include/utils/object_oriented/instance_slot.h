#pragma once
// Where a process-wide instance lives: the one body of both singleton templates,
// qorv::util::singleton (utils/object_oriented/util_singleton.h) and SharedSingleton (shared_singleton.h). They differ in
// what create and destroy do around it (keep or refuse a second creation, start and stop, waiting
// for users); holding, emptying and releasing the instance is this class's.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace utils::object_oriented::detail {

// One per T, made on first use and kept to process exit. create and destroy hold the lifecycle
// lock, so they never overlap; the pointer may be read from any thread without it. take() empties
// the pointer before it hands the former instance back, so the instance's destructor already finds
// the slot empty; an instance still here at process exit is released the same way.
template <class T>
class instance_slot {
 public:
  static instance_slot& of() {
    static instance_slot slot;
    return slot;
  }

  instance_slot(const instance_slot&) = delete;
  instance_slot& operator=(const instance_slot&) = delete;
  ~instance_slot() { take(); }

  // The instance without a share of it, read without a lock (qorv::util::singleton's instance()).
  T* raw() const { return raw_.load(std::memory_order_acquire); }
  // A share of the instance, or empty.
  std::shared_ptr<T> get() const {
    std::lock_guard lock(pointer_mutex_);
    return owner_;
  }

  [[nodiscard]] std::unique_lock<std::mutex> lock_lifecycle() { return std::unique_lock(lifecycle_); }

  // The two below are called with the lifecycle lock held.
  void put(std::shared_ptr<T> instance) {
    std::lock_guard lock(pointer_mutex_);
    raw_.store(instance.get(), std::memory_order_release);
    owner_ = std::move(instance);
  }
  std::shared_ptr<T> take() {
    std::lock_guard lock(pointer_mutex_);
    raw_.store(nullptr, std::memory_order_release);
    return std::exchange(owner_, nullptr);
  }

 private:
  instance_slot() = default;

  // owner_ and raw_ change together under pointer_mutex_; raw_ alone may be read without it.
  mutable std::mutex pointer_mutex_;
  std::shared_ptr<T> owner_;
  std::atomic<T*> raw_{nullptr};
  std::mutex lifecycle_;
};

}  // namespace utils::object_oriented::detail
