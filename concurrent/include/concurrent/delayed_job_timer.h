#pragma once
// A restartable single-shot timer for the delayed jobs of a DpQueue. Each arming runs on a short
// thread of its own and fires at most once; stop() always leaves a fresh, unarmed state behind, so
// the timer can be started again at once. Any thread may call it; the callback runs on the arming's
// thread without any lock of the timer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qorv::concurrent {

class Timer {
 public:
  Timer();
  virtual ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void setCallback(std::function<void()> callback);
  // Name of the arming threads (cut to 15 bytes by the system).
  void setName(std::string name);
  // Arms the timer: the callback runs once after `delayMs` (at once for 0 or less). Throws
  // std::runtime_error "Timer already started" when armed or fired since the last stop().
  void start(int64_t delayMs);
  // Disarms: no further expiry of the current arming. Joins the arming's thread, unless called on
  // that very thread (from the callback), which is then left to end by itself.
  void stop();

  class TimerImpl;

 private:
  std::shared_ptr<TimerImpl> current_;
  std::mutex mutex_;
  std::string name_;
};

}  // namespace qorv::concurrent
