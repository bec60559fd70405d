#pragma once
// Timers that run a callback after a period, once or repeatedly, on a thread of their own.
//
// Ownership and threads: the owner holds the Timer; each running timer has one thread, named
// after the timer, which holds the running state alive on its own (so a timer may be stopped,
// restarted or destroyed from inside its callback). The callback runs only on that thread.
// start, stop and is_running may be called from any thread; stop and start from another thread
// wait until a callback that is running at that moment has returned, without blocking callers of
// is_running or the callback itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "utils/object_oriented/non_copyable.h"

namespace utils::timer {

class Timer : public object_oriented::NonCopyable {
 public:
  // `period_ms` in milliseconds (0 or less: a periodic timer fires again at once). When `start` is
  // true the timer starts at once. Throws std::system_error when its thread cannot be created.
  Timer(const std::int64_t& period_ms, std::function<void()> callback, std::string name, bool start,
        bool single_shot);
  // Stops the thread (joined; detached when called from the timer's own callback) and waits until
  // no callback of the timer runs any more, but the one it is called from.
  virtual ~Timer();

  // Starts the timer, or restarts it when it runs; the first firing comes one full period later.
  // A period of 0 keeps the current one, any other value replaces it. Called from the timer's own
  // callback it only adds one firing to a single-shot timer. A single-shot timer started twice
  // before it fires fires twice, one period apart.
  void start(const std::int64_t& period_ms = 0);
  void start(std::chrono::milliseconds period) { start(static_cast<std::int64_t>(period.count())); }
  // Stops the timer; it can be started again with the same callback, name and period.
  void stop();
  bool is_running();

  class impl;
  struct callbacks;

 private:
  std::shared_ptr<impl> impl_;  // guarded by mutex_
  std::mutex mutex_;            // guards impl_ only; never held across a join or a callback
};

// Fires once per start. Its thread is named "(Single Shot Timer) " + name.
class SingleShotTimer : public Timer {
 public:
  SingleShotTimer(const std::int64_t& period_ms, std::function<void()> callback, const std::string& name,
                  bool start);
};

// Fires every period until stopped. Its thread is named "(Periodic Timer) " + name.
class Periodic : public Timer {
 public:
  Periodic(const std::int64_t& period_ms, std::function<void()> callback, const std::string& name, bool start);
};

}  // namespace utils::timer
