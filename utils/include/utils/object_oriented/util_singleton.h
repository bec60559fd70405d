#pragma once
// Process-wide service held in a static owning pointer (router, feature flags, notifier, ...).

#include <memory>
#include <utility>

#include "utils/object_oriented/util_non_copyable.h"
#include "utils/object_oriented/instance_slot.h"

namespace qorv::util {

// Usage: class router : public singleton<router> { ... };
// create() and destroy() run on the main thread at start-up and shutdown; instance() may be read
// from any thread. start and stop are the owner's to call; create and destroy do not call them.
// The instance lives in the slot that SharedSingleton uses too (utils/object_oriented/instance_slot.h).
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
    auto& slot = slot_type::of();
    const auto lifecycle = slot.lock_lifecycle();
    if (T* existing = slot.raw()) return existing;
    std::shared_ptr<T> created(new T(std::forward<Args>(args)...));
    slot.put(created);
    return created.get();
  }

  // The instance, or null when there is none.
  static T* instance() { return slot_type::of().raw(); }

  // Empties the pointer first, then deletes the former instance: instance() is already null while
  // the destructor runs. Creating again afterwards makes a new instance.
  static void destroy() {
    auto& slot = slot_type::of();
    const auto lifecycle = slot.lock_lifecycle();
    slot.take().reset();
  }

 protected:
  singleton() = default;

 private:
  using slot_type = ::utils::object_oriented::detail::instance_slot<T>;
};

}  // namespace qorv::util
