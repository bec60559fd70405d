#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "router/queue_mutex.h"
#include "router/request.h"

namespace utils::timer {
class Periodic;
}

namespace qorv::router {

// Reports, once each, requests that a handler deferred or detached and that stay incomplete for
// at least one full period. Owned by the router implementation; its timer thread calls on_alarm.
// Never completes, cancels or changes a request.
class router_watchdog {
 public:
  static constexpr uint64_t default_period_ms = 5000;

  explicit router_watchdog(uint64_t period_ms = default_period_ms);
  ~router_watchdog();

  void track(const request_ptr& request);
  void untrack(const request_ptr& request);
  void on_alarm();
  // Stops the timer; a stopped watchdog reports nothing more.
  void stop();
  // Requests under watch in either generation.
  size_t watched();

 private:
  // Every use changes the sets or needs them still: one exclusive lock, taken by every deferred or
  // detached request and again by its completion.
  queue_mutex lock_;
  std::set<request_ptr> generations_[2];
  // Entries of untracked requests, kept for the next ones to track: a request forwarded and
  // answered costs the watchdog no allocation.
  std::vector<std::set<request_ptr>::node_type> spare_;
  uint32_t current_ = 0;
  std::unique_ptr<utils::timer::Periodic> timer_;
};

// Tracks named operations when a process-wide tracker is installed (none is in this system).
class operation_tracker {
 public:
  virtual ~operation_tracker() = default;
  // A non-zero token, or 0 when it does not track the operation.
  virtual uint64_t track(const std::string& name, const std::string& marker) = 0;
  virtual void untrack(uint64_t token) = 0;
};

// The tracker slot; empty unless someone installs one.
operation_tracker* get_operation_tracker();
void set_operation_tracker(operation_tracker* tracker);

// Announces a named operation to the tracker for its scope.
class watchdog_scope {
 public:
  watchdog_scope(const std::string& name, const std::string& marker);
  ~watchdog_scope();
  watchdog_scope(const watchdog_scope&) = delete;
  watchdog_scope& operator=(const watchdog_scope&) = delete;
  uint64_t token() const { return token_; }

 private:
  uint64_t token_ = 0;
};

}  // namespace qorv::router
