// The restartable single-shot timer of a DpQueue's delayed jobs.
#include "concurrent/delayed_job_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <utility>

#include "concurrent/logger.h"
#include "concurrent/thread_support.h"

namespace qorv::concurrent {

// Each arming uses one TimerImpl with its own thread, which sleeps until the deadline or a halt
// and runs the callback at most once. Timer guards the current TimerImpl with its own mutex;
// stop() swaps in an unarmed one with the same callback and halts the old one. A finished run
// still counts as armed, so stop() must come before the next start().
class Timer::TimerImpl : public std::enable_shared_from_this<Timer::TimerImpl> {
 public:
  TimerImpl(std::function<void()> callback, std::string name) : callback_(std::move(callback)), name_(std::move(name)) {}

  std::function<void()> callback() {
    std::lock_guard lock(mutex_);
    return callback_;
  }
  void setCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  bool armed() const { return thread_ != nullptr; }

  // Under the owning Timer's mutex.
  void start(int64_t delayMs) {
    if (thread_) throw std::runtime_error("Timer already started");
    {
      std::lock_guard lock(mutex_);
      running_ = true;
    }
    // The thread shares ownership of this state, which therefore outlives the Timer if halt()
    // detaches instead of joining.
    thread_ = std::make_unique<std::thread>([self = shared_from_this(), delayMs] { self->run(delayMs); });
  }

  // Called once by whoever replaced this arming; never under the Timer's mutex.
  void halt() {
    if (!thread_) return;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    condition_.notify_all();
    // A callback may stop its own timer, and a thread cannot join itself.
    if (thread_->get_id() == std::this_thread::get_id()) {
      thread_->detach();
    } else {
      thread_->join();
    }
    thread_.reset();
  }

 private:
  void run(int64_t delayMs) {
    if (!name_.empty()) setCurrentThreadName(name_.c_str());
    using Clock = std::chrono::steady_clock;
    std::function<void()> callback;
    {
      std::unique_lock lock(mutex_);
      const auto now = Clock::now();
      auto deadline = now;
      if (delayMs > 0) {
        // Adding a huge delay to now would overflow the clock, so INT64_MAX becomes the latest
        // time point; 0 or -5 leaves the deadline at now.
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        deadline = delayMs >= room.count() ? Clock::time_point::max() : now + std::chrono::milliseconds(delayMs);
      }
      condition_.wait_until(lock, deadline, [&] { return !running_; });
      if (!running_) return;
      // Copied under the lock but called without it, so the callback can call setCallback() or
      // stop() without deadlocking.
      callback = callback_;
    }
    if (!callback) return;
    // An exception leaving a thread function would terminate the process.
    try {
      callback();
    } catch (const std::exception& e) {
      logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "Timer: callback failed (%s)", e.what());
    } catch (...) {
      logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "Timer: callback failed");
    }
  }

  std::unique_ptr<std::thread> thread_;
  std::function<void()> callback_;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool running_ = false;  // guarded by mutex_
};

Timer::Timer() : current_(std::make_shared<TimerImpl>(nullptr, std::string())) {}

Timer::~Timer() { stop(); }

void Timer::setCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  current_->setCallback(std::move(callback));
}

void Timer::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  // An unarmed state takes the name at once; an armed one keeps its thread until the next stop().
  if (!current_->armed()) current_ = std::make_shared<TimerImpl>(current_->callback(), name_);
}

void Timer::start(int64_t delayMs) {
  std::lock_guard lock(mutex_);
  current_->start(delayMs);
}

void Timer::stop() {
  std::shared_ptr<TimerImpl> old;
  {
    std::lock_guard lock(mutex_);
    // Concurrent stops each take a different state, so none is halted twice. Joining happens after
    // unlocking because the running callback may need this mutex.
    old = std::exchange(current_, std::make_shared<TimerImpl>(current_->callback(), name_));
  }
  old->halt();
}

}  // namespace qorv::concurrent
