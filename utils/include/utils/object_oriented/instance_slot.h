#pragma once
// Where a process-wide instance lives: the one body of both singleton templates,
// qorv::util::singleton (util/singleton.h) and SharedSingleton (shared_singleton.h). They differ in
// what create and destroy do around it (keep or refuse a second creation, start and stop, waiting
// for users); holding, emptying and releasing the instance is this class's.

#include <atomic>
#include <memory>
#include <mutex>

namespace utils::object_oriented::detail {

// One per T, made on first use and kept to process exit. The pointer may be read from any thread
// without the lifecycle lock; create and destroy hold that lock, so they never overlap. take()
// empties the pointer before it hands the former instance back, so the instance's destructor
// already finds the slot empty; an instance still here at process exit is released the same way.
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

  std::shared_ptr<T> get() const { return pointer_.load(std::memory_order_acquire); }

  [[nodiscard]] std::unique_lock<std::mutex> lock_lifecycle() { return std::unique_lock(lifecycle_); }

  // The two below are called with the lifecycle lock held.
  void put(std::shared_ptr<T> instance) { pointer_.store(std::move(instance), std::memory_order_release); }
  std::shared_ptr<T> take() { return pointer_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  instance_slot() = default;

  std::atomic<std::shared_ptr<T>> pointer_;
  std::mutex lifecycle_;
};

}  // namespace utils::object_oriented::detail
