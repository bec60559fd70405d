#pragma once
// Process-wide service held in a static owning pointer (router, feature flags, notifier, ...).

#include <atomic>
#include <mutex>
#include <utility>

#include "util/non_copyable.h"

namespace qorv::util {

// Usage: class router : public singleton<router> { ... };
// create() and destroy() run on the main thread at start-up and shutdown; instance() may be read
// from any thread. start and stop are the owner's to call; create and destroy do not call them.
template <class T>
class singleton : public non_copyable {
 public:
  virtual ~singleton() = default;
  virtual void start() {}
  virtual void stop() {}

  // Constructs the instance unless one exists; an existing instance stays and the arguments are
  // ignored. Returns the instance.
  template <class... Args>
  static T* create(Args&&... args) {
    std::lock_guard lock(holder().lifecycle);
    if (T* existing = holder().pointer.load(std::memory_order_acquire)) return existing;
    T* created = new T(std::forward<Args>(args)...);
    holder().pointer.store(created, std::memory_order_release);
    return created;
  }

  // The instance, or null when there is none.
  static T* instance() { return holder().pointer.load(std::memory_order_acquire); }

  // Empties the pointer first, then deletes the former instance: instance() is already null while
  // the destructor runs. Creating again afterwards makes a new instance.
  static void destroy() {
    std::lock_guard lock(holder().lifecycle);
    delete holder().pointer.exchange(nullptr, std::memory_order_acq_rel);
  }

 protected:
  singleton() = default;

 private:
  struct storage {
    std::atomic<T*> pointer{nullptr};
    std::mutex lifecycle;
    // An instance still present at process exit is deleted here.
    ~storage() { delete pointer.exchange(nullptr); }
  };
  static storage& holder() {
    static storage s;
    return s;
  }
};

}  // namespace qorv::util
