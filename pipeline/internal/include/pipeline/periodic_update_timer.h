#pragma once
// Decides when the update pipeline runs its scheduled update check. Owns the pipeline's
// PeriodicCheck record (kept in the storage's "periodic_check.json"), and a periodic timer that
// wakes at most every 60 seconds; when the stored due time has passed, the due time moves one
// interval on and the update-due callback runs.
//
// Made and owned by the pipeline; its operations may be called from any thread, usually under the
// pipeline's own lock. The timer's thread only posts the due check to the background queue
// (concurrent::dpAsync) and returns, so the check, whose callback takes the pipeline's lock, never
// runs on the thread that stop_timer and start_timer wait for. The callback is called with no lock
// of this object held, so it may stop, start or reconfigure the timer itself. At most one check
// is queued or running at a time; an exception from the callback is logged and the next tick runs
// as usual. The destructor waits for a check that is running on another thread: destroy the timer
// without holding a lock that the callback takes.

#include <cstdint>
#include <functional>
#include <memory>

#include "common_protocol/updates.pb.h"
#include "utils/threading/rw_lock.h"

namespace utils::timer {
class Periodic;
}  // namespace utils::timer

namespace qorv::pipeline {

class pipeline_storage;

class periodic_update_timer {
 public:
  using PeriodicCheck = qorv::protocol::updates::PeriodicCheck;
  // Seconds since 1970-01-01 00:00:00 UTC.
  using clock_function = std::function<std::int64_t()>;

  static constexpr std::uint32_t kMaxPeriodSeconds = 60;

  // A fresh record: periodic checks and automatic downloads on, `interval_seconds` apart. Nothing
  // is saved until a storage is attached. `now` reads the clock (the system clock unless a test
  // sets it).
  periodic_update_timer(std::uint32_t interval_seconds, bool use_configured_interval, clock_function now = {});
  ~periodic_update_timer();

  // Loads the stored record. With the configured-interval flag on, a stored non-zero interval
  // replaces the timer's; otherwise the timer's interval is written into the record. An old-form
  // due date is cleared and the record saved back.
  void set_storage(std::shared_ptr<pipeline_storage> storage);
  void set_update_due_callback(std::function<void()> callback);

  bool is_periodic() const;
  PeriodicCheck get_periodic_check() const;

  // False while periodic checks are off or no due time is known (one is then stored: now plus the
  // interval). An unreadable due time, and one further away than one interval (the clock was
  // turned back), is replaced by now plus the interval and is not due. True once the due time
  // lies before now.
  bool is_update_check_due();
  void save_next_update_check_timestamp();

  // Starts (or restarts) the periodic timer when checks are periodic; its period is the smaller
  // of the interval and 60 seconds, and its first tick comes at once.
  void start_timer();
  // Stops the timer; a check already queued or running still finishes.
  void stop_timer();

  void set_download_automatically(bool download_automatically);
  // Replaces the whole record and saves it; the timer keeps its own period.
  void set_periodic_check(const PeriodicCheck& check);
  // A fresh record with the timer's interval, saved.
  void reset();

  // The timer's tick: posts the due check to the background queue.
  void on_timer_expiry();

 private:
  class check_gate;

  void _save_next_update_check_timestamp();
  void _start_timer();
  void _save();
  void _reset_record();
  // Runs on the background queue.
  void run_due_check();

  mutable utils::threading::RWLock lock_;
  const bool use_configured_interval_;
  std::uint32_t interval_;  // guarded by lock_
  std::unique_ptr<utils::timer::Periodic> timer_;  // guarded by lock_
  PeriodicCheck check_;  // guarded by lock_
  std::shared_ptr<pipeline_storage> storage_;  // guarded by lock_
  std::function<void()> update_due_callback_;  // guarded by lock_; called with lock_ released
  const clock_function now_;
  // Shared with queued checks, which may outlive this object; set once, has its own mutex.
  const std::shared_ptr<check_gate> gate_;
};

}  // namespace qorv::pipeline
