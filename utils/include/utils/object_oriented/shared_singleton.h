#pragma once
// Process-wide service held in a static shared pointer (the logging controller).

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "utils/object_oriented/instance_slot.h"

namespace utils::object_oriented {

// Usage: class Controller : public SharedSingleton<Controller> { ... };
// create() constructs and starts the instance; users lock the weak pointer from instance() for one
// use at a time; destroy() stops it, drops the static reference and lets current users finish for
// up to one second. create() and destroy() belong to start-up and shutdown; instance() may be
// called from any thread. The instance lives in the slot that qorv::util::singleton uses too
// (instance_slot.h).
template <class T>
class SharedSingleton {
 public:
  virtual ~SharedSingleton() = default;
  virtual void start() {}
  virtual void stop() {}

  // Throws std::runtime_error("Singleton instance already created.") when an instance exists;
  // the existing instance is untouched and nothing is constructed.
  template <class... Args>
  static std::weak_ptr<T> create(Args&&... args) {
    auto& slot = slot_type::of();
    const auto lifecycle = slot.lock_lifecycle();
    if (slot.get()) throw std::runtime_error("Singleton instance already created.");
    // One allocation for the object and its reference count.
    std::shared_ptr<T> created = std::make_shared<T>(std::forward<Args>(args)...);
    slot.put(created);
    SharedSingleton& base = *created;
    if (!base.started_) {
      base.start();
      base.started_ = true;
    }
    return created;
  }

  static std::weak_ptr<T> instance() { return slot_type::of().get(); }

  // Stops and releases the instance; waits up to one second for other holders to let go. If they
  // hold on longer, the instance is deleted on the thread of the last holder.
  static void destroy() {
    auto& slot = slot_type::of();
    const auto lifecycle = slot.lock_lifecycle();
    std::weak_ptr<T> weak;
    {
      std::shared_ptr<T> held = slot.get();
      if (!held) return;
      SharedSingleton& base = *held;
      if (base.started_) {
        base.stop();
        base.started_ = false;
      }
      weak = held;
      slot.take();
    }
    const auto begin = std::chrono::steady_clock::now();
    while (!weak.expired()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - begin >= std::chrono::seconds(1)) break;
      std::this_thread::sleep_until(now + std::chrono::milliseconds(50));
    }
  }

 protected:
  SharedSingleton() = default;

 private:
  using slot_type = detail::instance_slot<T>;

  bool started_ = false;
};

}  // namespace utils::object_oriented
