// Timers that run a callback after a period, once or repeatedly, on a thread of their own.
#include "utils/timer/timer.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "threading/counter_wait.h"
#include "utils/threading/thread_name.h"

namespace utils::timer {

// Callbacks of one Timer that are running, over all its runs. A callback that stops or restarts
// its own timer goes on after its run was detached and may still call the Timer: the destructor
// waits for it here. Shared, so that the last callback can still signal after the Timer is gone.
struct Timer::callbacks {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;  // guarded by mutex
};

// The running state of one start; a Timer makes a fresh one for every restart and every stop, so
// an old thread that is still finishing never touches the state of a newer run.
class Timer::impl : public std::enable_shared_from_this<Timer::impl> {
 public:
  impl(const Timer* owner, std::shared_ptr<callbacks> in_callback, std::int64_t period, std::function<void()> callback,
       std::string name, bool single_shot)
      : shots(single_shot ? 0 : -1),
        period(period),
        callback(std::move(callback)),
        name(std::move(name)),
        single_shot(single_shot),
        owner(owner),
        in_callback(std::move(in_callback)) {}

  std::shared_ptr<impl> fresh() const {
    return std::make_shared<impl>(owner, in_callback, period.load(), callback, name, single_shot);
  }

  // Creates the thread unless the state was stopped first. Raises `running` before the thread can
  // end, so a quick single shot never reads as running afterwards.
  void launch(std::int32_t due_shots) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    if (shots.load() >= 0) shots = due_shots;
    keep_running = true;
    running = true;
    try {
      thread = std::thread(&impl::run, shared_from_this());
    } catch (...) {
      running = false;
      keep_running = false;
      throw;
    }
  }

  // Ends the thread: joined, or detached when called on the timer's own thread. Called once, by
  // whoever took this state out of its Timer.
  void halt() {
    std::thread to_join;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      if (!thread.joinable()) return;
      keep_running = false;
      if (shots.load() >= 0) shots = 0;
      wake.notify_all();
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // finishes after the callback returns, keeping this state alive
        return;
      }
      to_join = std::move(thread);
    }
    to_join.join();
  }

  static void run(std::shared_ptr<impl> self);

  std::atomic<bool> running{false};
  std::atomic<std::int32_t> shots;  // -1: periodic; else firings still due
  std::thread thread;               // guarded by mutex
  std::atomic<std::int64_t> period;
  const std::function<void()> callback;
  const std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> keep_running{false};

  const bool single_shot;
  const Timer* const owner;  // compared only, never used
  const std::shared_ptr<callbacks> in_callback;
  bool stopped = false;      // guarded by mutex: no thread may be launched any more
  bool started = false;      // guarded by the Timer's mutex: a launch was asked for
  bool being_joined = false; // guarded by the Timer's mutex: another thread is stopping this run
};

namespace {
// The state whose thread the calling thread is, if it is a timer thread.
thread_local const Timer::impl* t_current = nullptr;
}  // namespace

void Timer::impl::run(std::shared_ptr<impl> self) {
  t_current = self.get();
  threading::set_thread_name(self->name);
  while (self->keep_running) {
    std::unique_lock lock(self->mutex);
    const auto deadline = threading::detail::saturating_deadline(std::chrono::milliseconds(self->period.load()));
    self->wake.wait_until(lock, deadline, [&] { return !self->keep_running; });
    if (!self->keep_running) break;
    {
      // Counted while the run still keeps running: a destructor that stopped it waits for this
      // callback, and one that comes later finds it counted.
      std::lock_guard count(self->in_callback->mutex);
      ++self->in_callback->running;
    }
    lock.unlock();
    if (self->callback) self->callback();
    {
      std::lock_guard count(self->in_callback->mutex);
      --self->in_callback->running;
      self->in_callback->ended.notify_all();
    }
    std::int32_t due = self->shots.load();
    while (due > 0 && !self->shots.compare_exchange_weak(due, due - 1)) {
    }
    if (due == 1) break;  // the last due firing of a single shot
  }
  self->running = false;
  t_current = nullptr;
}

Timer::Timer(const std::int64_t& period_ms, std::function<void()> callback, std::string name, bool start,
             bool single_shot)
    : impl_(std::make_shared<impl>(this, std::make_shared<callbacks>(), period_ms, std::move(callback), std::move(name),
                                   single_shot)) {
  if (start) this->start(0);
}

Timer::~Timer() {
  std::shared_ptr<impl> current;
  {
    std::lock_guard lock(mutex_);
    current.swap(impl_);
    if (current && current.get() != t_current) current->being_joined = true;
  }
  if (!current) return;
  const std::shared_ptr<callbacks> in_callback = current->in_callback;
  current->halt();
  // A callback of an earlier run (one that stopped or restarted its own timer) may still be
  // running and about to call this Timer; wait for it, but never for the callback calling us.
  const int own = t_current != nullptr && t_current->owner == this ? 1 : 0;
  std::unique_lock lock(in_callback->mutex);
  in_callback->ended.wait(lock, [&] { return in_callback->running <= own; });
}

void Timer::start(const std::int64_t& period_ms) {
  std::shared_ptr<impl> old;
  std::shared_ptr<impl> next;
  std::int32_t due = -1;
  {
    std::lock_guard lock(mutex_);
    if (!impl_) return;
    if (t_current != nullptr && t_current != impl_.get() && t_current->owner == this && t_current->being_joined) {
      return;  // a callback of a run that another thread is stopping: that thread decides
    }
    if (impl_.get() == t_current) {
      // From the callback itself: one more firing for a single shot, nothing for a periodic one.
      std::int32_t shots = impl_->shots.load();
      while (shots >= 0 && !impl_->shots.compare_exchange_weak(shots, shots + 1)) {
      }
      return;
    }
    const std::int32_t shots = impl_->shots.load();
    due = shots >= 0 ? shots + 1 : -1;
    if (impl_->started) {
      old = impl_;
      old->being_joined = true;
      impl_ = old->fresh();
    }
    next = impl_;
    next->started = true;
    if (period_ms != 0) next->period = period_ms;
  }
  if (old) old->halt();  // waits for a running callback, without holding the Timer's mutex
  next->launch(due);
}

void Timer::stop() {
  std::shared_ptr<impl> old;
  {
    std::lock_guard lock(mutex_);
    if (!impl_) return;
    if (t_current != nullptr && t_current != impl_.get() && t_current->owner == this && t_current->being_joined) {
      return;
    }
    old = impl_;
    if (old.get() != t_current) old->being_joined = true;
    impl_ = old->fresh();
  }
  old->halt();
}

bool Timer::is_running() {
  std::lock_guard lock(mutex_);
  return impl_ && impl_->running;
}

SingleShotTimer::SingleShotTimer(const std::int64_t& period_ms, std::function<void()> callback,
                                 const std::string& name, bool start)
    : Timer(period_ms, std::move(callback), "(Single Shot Timer) " + name, start, true) {}

Periodic::Periodic(const std::int64_t& period_ms, std::function<void()> callback, const std::string& name,
                   bool start)
    : Timer(period_ms, std::move(callback), "(Periodic Timer) " + name, start, false) {}

}  // namespace utils::timer
