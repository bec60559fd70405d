// How the library names its threads and tells an observer when they begin and end.
#include "concurrent/thread_support.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "concurrent/logger.h"
#include "utils/threading/thread_name.h"
#include "winapi/first_use.h"

namespace qorv::concurrent {
namespace {

struct ObserverSlot {
  std::mutex mutex;
  std::weak_ptr<ThreadObserver> observer;
};

ObserverSlot& observerSlot() {
  static ObserverSlot slot;
  return slot;
}

std::shared_ptr<ThreadObserver> currentObserver() {
  auto& slot = observerSlot();
  std::lock_guard lock(slot.mutex);
  return slot.observer.lock();
}

struct DeferredCount {
  std::mutex mutex;
  std::condition_variable condition;
  uint64_t running = 0;
};

DeferredCount& deferredCount() {
  static DeferredCount count;
  return count;
}

}  // namespace

void setThreadObserver(std::weak_ptr<ThreadObserver> observer) {
  auto& slot = observerSlot();
  std::lock_guard lock(slot.mutex);
  slot.observer = std::move(observer);
}

void setCurrentThreadName(const char* name) { utils::threading::set_thread_name(name != nullptr ? name : ""); }

void notifyThreadStarted() {
  if (auto observer = currentObserver()) observer->threadStarted();
}

void notifyThreadStopped() {
  if (auto observer = currentObserver()) observer->threadStopped();
}

namespace impl {

void destroyDeferred(std::function<void()> destroy) {
  auto& count = deferredCount();
  {
    std::lock_guard lock(count.mutex);
    ++count.running;
  }
  auto body = [destroy = std::move(destroy)]() mutable {
    setCurrentThreadName("concurrent-release");
    try {
      destroy();
    } catch (const std::exception& e) {
      logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "Deferred queue release failed (%s)", e.what());
    } catch (...) {
      logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "Deferred queue release failed");
    }
    destroy = nullptr;
    auto& done = deferredCount();
    std::lock_guard lock(done.mutex);
    --done.running;
    done.condition.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    // No thread to spare: nothing can release the queue later either, so leak it rather than
    // deadlock the caller on its own thread.
    std::lock_guard lock(count.mutex);
    --count.running;
    count.condition.notify_all();
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "Deferred queue release could not start a thread");
  }
}

void initProcessState() {
  (void)loggerSink();
  (void)observerSlot();
  (void)deferredCount();
  // Jobs make the stand-in's crypto calls on the workers, which leave per-thread state behind
  // unless the library's exit handler runs after they have ended.
  winapi::start_library_state();
}

void waitForDeferredDestructions() {
  auto& count = deferredCount();
  std::unique_lock lock(count.mutex);
  count.condition.wait(lock, [&] { return count.running == 0; });
}

}  // namespace impl
}  // namespace qorv::concurrent
