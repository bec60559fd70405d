#pragma once
// Process-wide service held in a static shared pointer (the logging controller).

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace utils::object_oriented {

// Usage: class Controller : public SharedSingleton<Controller> { ... };
// create() constructs and starts the instance; users lock the weak pointer from instance() for one
// use at a time; destroy() stops it, drops the static reference and lets current users finish for
// up to one second. create() and destroy() belong to start-up and shutdown; instance() may be
// called from any thread.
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
    std::lock_guard lifecycle(lifecycle_mutex());
    if (current()) throw std::runtime_error("Singleton instance already created.");
    // One allocation for the object and its reference count.
    std::shared_ptr<T> created = std::make_shared<T>(std::forward<Args>(args)...);
    {
      std::lock_guard lock(pointer_mutex());
      storage() = created;
    }
    SharedSingleton& base = *created;
    if (!base.started_) {
      base.start();
      base.started_ = true;
    }
    return created;
  }

  static std::weak_ptr<T> instance() { return current(); }

  // Stops and releases the instance; waits up to one second for other holders to let go. If they
  // hold on longer, the instance is deleted on the thread of the last holder.
  static void destroy() {
    std::lock_guard lifecycle(lifecycle_mutex());
    std::weak_ptr<T> weak;
    {
      std::shared_ptr<T> held = current();
      if (!held) return;
      SharedSingleton& base = *held;
      if (base.started_) {
        base.stop();
        base.started_ = false;
      }
      weak = held;
      std::lock_guard lock(pointer_mutex());
      storage().reset();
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
  static std::shared_ptr<T> current() {
    std::lock_guard lock(pointer_mutex());
    return storage();
  }
  static std::shared_ptr<T>& storage() {
    static std::shared_ptr<T> instance;
    return instance;
  }
  static std::mutex& pointer_mutex() {
    static std::mutex m;
    return m;
  }
  // Serialises create and destroy, so start and stop never overlap.
  static std::mutex& lifecycle_mutex() {
    static std::mutex m;
    return m;
  }

  bool started_ = false;
};

}  // namespace utils::object_oriented
