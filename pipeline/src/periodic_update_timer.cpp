// Decides when the update pipeline runs its scheduled update check.
#include "pipeline/periodic_update_timer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "concurrent/dp_queue.h"
#include "pipeline/pipeline_storage.h"
#include "protocol/json.h"
#include "utils/log.h"
#include "utils/timer/timer.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

// Lets a queued check run only while its timer lives, and lets the timer's destructor wait for a
// check that runs on another thread. At most one check is queued or running.
class periodic_update_timer::check_gate {
 public:
  // False when a check is already queued or running.
  bool reserve() {
    std::lock_guard lock(mutex_);
    // The pending flag stays set from here until the check ends, so timer expiries during a long
    // check are dropped and do not pile up in the queue.
    if (!open_ || pending_) return false;
    pending_ = true;
    return true;
  }
  // For a check that was reserved but will not run. Were the flag left set, reserve() would refuse
  // every later check.
  void cancel_reservation() {
    std::lock_guard lock(mutex_);
    pending_ = false;
    changed_.notify_all();
  }
  // False when the timer is gone; the check then must not touch it.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (!open_) {
      pending_ = false;
      return false;
    }
    // The thread is remembered so that close() can tell a check it must wait for from one it is
    // called by.
    runner_ = std::this_thread::get_id();
    return true;
  }
  // Wakes a close() that waits for the runner to be cleared.
  void leave() {
    std::lock_guard lock(mutex_);
    pending_ = false;
    runner_ = std::thread::id();
    changed_.notify_all();
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // No check starts from now on; waits for a running one unless it runs on this thread (the
  // timer is then being destroyed from inside its own callback).
  void close() {
    // enter() takes the same mutex, so a check either finds the gate closed or has set runner_
    // before close() looks at it.
    std::unique_lock lock(mutex_);
    open_ = false;
    // Waiting here would be a deadlock: leave() could run only after this call returned.
    if (runner_ == std::this_thread::get_id()) return;
    // Waits for the runner, not for the pending flag. A check still in the queue is turned away by
    // enter() later, and its task owns a share of the gate.
    changed_.wait(lock, [this] { return runner_ == std::thread::id(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool pending_ = false;
  // The default id belongs to no thread and means that no check is running.
  std::thread::id runner_;
};

namespace {

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty clock function falls back to the system clock. The gate is shared because a queued task
// may outlive the timer.
periodic_update_timer::periodic_update_timer(std::uint32_t interval_seconds, bool use_configured_interval,
                                             clock_function now)
    : use_configured_interval_(use_configured_interval),
      interval_(interval_seconds),
      now_(now ? std::move(now) : clock_function(system_seconds)),
      gate_(std::make_shared<check_gate>()) {
  _reset_record();
}

periodic_update_timer::~periodic_update_timer() {
  std::unique_ptr<utils::timer::Periodic> timer;
  {
    // The lock covers only the hand-over. A running check takes lock_ itself, so closing the gate
    // with it held could wait forever.
    WriterLockGuard guard(lock_);
    timer = std::move(timer_);
    update_due_callback_ = nullptr;
  }
  timer.reset();  // joins the timer's thread, which only ever posts
  gate_->close();
}

// Clearing also drops the stored due time, so the next due test starts a fresh interval. Like the
// other methods with a leading underscore, it takes no lock itself and relies on the caller.
void periodic_update_timer::_reset_record() {
  check_.Clear();
  check_.set_check_periodically(true);
  check_.set_download_automatically(true);
  check_.set_interval_in_seconds(interval_);
}

// Without a storage the record lives in memory only.
void periodic_update_timer::_save() {
  if (storage_) storage_->set_periodic_check_configuration(check_);
}

void periodic_update_timer::set_storage(std::shared_ptr<pipeline_storage> storage) {
  WriterLockGuard guard(lock_);
  storage_ = std::move(storage);
  if (!storage_) return;
  check_ = storage_->get_periodic_check_configuration();
  // The stored interval wins only if the configuration allows it and it is not 0; otherwise the
  // timer's own interval overwrites the one in the loaded record.
  if (use_configured_interval_ && check_.interval_in_seconds() != 0) {
    interval_ = check_.interval_in_seconds();
  } else {
    check_.set_interval_in_seconds(interval_);
  }
  if (!check_.next_check_due_date().empty()) {
    check_.clear_next_check_due_date();
    _save();
  }
  QORV_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n", qorv::protocol::to_log_json(check_).c_str());
}

void periodic_update_timer::set_update_due_callback(std::function<void()> callback) {
  WriterLockGuard guard(lock_);
  update_due_callback_ = std::move(callback);
}

bool periodic_update_timer::is_periodic() const {
  ReaderLockGuard guard(lock_);
  return check_.check_periodically();
}

periodic_update_timer::PeriodicCheck periodic_update_timer::get_periodic_check() const {
  ReaderLockGuard guard(lock_);
  return check_;
}

// At time 1000 with an interval of 3600 this stores "4600", which is_update_check_due() parses
// back.
void periodic_update_timer::_save_next_update_check_timestamp() {
  const std::int64_t due = now_() + static_cast<std::int64_t>(check_.interval_in_seconds());
  check_.set_next_check_due_timestamp(std::to_string(due));
  QORV_LOG_INFO("NextUpdateCheckDueTimestamp set to : '%s'", check_.next_check_due_timestamp().c_str());
  _save();
}

// Needs the writer lock because it may store a new due time. With an interval of 3600 and now at
// 1000, "999" is due, "1000" is not yet, "4600" waits, and "4601" is moved back to "4600".
bool periodic_update_timer::is_update_check_due() {
  WriterLockGuard guard(lock_);
  if (!check_.check_periodically()) return false;
  // A reference into check_, so the messages below print it before the save replaces the text.
  const std::string& stored = check_.next_check_due_timestamp();
  // With nothing stored yet, the first check comes one interval from now and not at once.
  if (stored.empty()) {
    _save_next_update_check_timestamp();
    return false;
  }
  std::int64_t due = 0;
  try {
    size_t used = 0;
    due = std::stoll(stored, &used, 10);
    // stoll stops at the first character that is no digit, so "123abc" would pass as 123 without
    // this test.
    if (used != stored.size()) throw std::invalid_argument("characters after the number");
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Failed to parse last check value '%s' due to error: %s", stored.c_str(), e.what());
    _save_next_update_check_timestamp();
    return false;
  }
  const std::int64_t now = now_();
  // A due time beyond one interval from now was stored before the clock was turned back; kept, it
  // would hold every check off until the clock catches up.
  if (due > now + static_cast<std::int64_t>(check_.interval_in_seconds())) {
    QORV_LOG_WARN("Stored update check due time '%s' lies beyond one interval from now, moved closer", stored.c_str());
    _save_next_update_check_timestamp();
    return false;
  }
  return due < now;
}

void periodic_update_timer::save_next_update_check_timestamp() {
  WriterLockGuard guard(lock_);
  _save_next_update_check_timestamp();
}

void periodic_update_timer::_start_timer() {
  if (!check_.check_periodically()) return;
  // A stopped timer is kept and started again, with the period it was created with.
  if (timer_) {
    timer_->start();
    return;
  }
  // An expiry only asks whether a check is due, so a period capped below the interval brings no
  // extra checks.
  const std::uint32_t period = std::min(interval_, kMaxPeriodSeconds);
  QORV_LOG_INFO("_start_timer : Starting a periodic timer that expires every %d seconds", static_cast<int>(period));
  // Widened before the multiplication, since a 32-bit product would overflow from 4294968 seconds
  // on.
  timer_ = std::make_unique<utils::timer::Periodic>(static_cast<std::int64_t>(period) * 1000,
                                                    [this] { on_timer_expiry(); }, "Update Check", true);
}

void periodic_update_timer::start_timer() {
  WriterLockGuard guard(lock_);
  _start_timer();
}

void periodic_update_timer::stop_timer() {
  WriterLockGuard guard(lock_);
  if (timer_) timer_->stop();
}

void periodic_update_timer::set_download_automatically(bool download_automatically) {
  WriterLockGuard guard(lock_);
  check_.set_download_automatically(download_automatically);
  _save();
}

void periodic_update_timer::set_periodic_check(const PeriodicCheck& check) {
  WriterLockGuard guard(lock_);
  check_ = check;
  _save();
}

void periodic_update_timer::reset() {
  WriterLockGuard guard(lock_);
  _reset_record();
  _save();
}

// Runs on the timer's thread and only posts. The task holds its own share of the gate and touches
// the timer only after enter() has let it in.
void periodic_update_timer::on_timer_expiry() {
  if (!gate_->reserve()) return;
  const bool posted = qorv::concurrent::dpAsync([this, gate = gate_](bool discarded) {
    if (discarded) {
      gate->cancel_reservation();
      return;
    }
    if (!gate->enter()) return;
    run_due_check();
    // Always reached, because run_due_check() lets no exception out. It uses the captured gate, as
    // the callback may have destroyed the timer.
    gate->leave();
  });
  if (!posted) gate_->cancel_reservation();
}

void periodic_update_timer::run_due_check() {
  std::function<void()> callback;
  try {
    if (!is_update_check_due()) return;
    {
      WriterLockGuard guard(lock_);
      // The due time moves on before the callback runs, so a check that fails is tried again an
      // interval later and not at the next expiry.
      _save_next_update_check_timestamp();
      callback = update_due_callback_;
    }
    if (!callback) return;
    QORV_LOG_INFO("Update Due : Checking for Updates");
    // Called on a copy with lock_ released, so the callback can use the timer's locking methods.
    // No member is touched afterwards.
    callback();
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Scheduled update check failed: %s", e.what());
  } catch (...) {
    QORV_LOG_ERROR("Scheduled update check failed with an unknown exception");
  }
}

}  // namespace qorv::pipeline
