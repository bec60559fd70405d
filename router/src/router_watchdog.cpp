// Reports requests that stay incomplete for at least one full period, once each.
#include "router/router_watchdog.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "router_reports.h"
#include "utils/log.h"
#include "utils/timer/timer.h"

namespace qorv::router {
namespace {
std::atomic<operation_tracker*> tracker_slot{nullptr};
// Spare entries kept at most: a few requests in flight at once are usual.
constexpr size_t kSpareEntries = 16;
}  // namespace

router_watchdog::router_watchdog(uint64_t period_ms) {
  spare_.reserve(kSpareEntries);
  const int64_t period = static_cast<int64_t>(std::min<uint64_t>(period_ms, INT64_MAX));
  timer_ = std::make_unique<utils::timer::Periodic>(period, [this] { on_alarm(); }, "Router watchdog timer", true);
}

router_watchdog::~router_watchdog() {
  // Stop the timer first: its callback uses the generations.
  stop();
}

void router_watchdog::stop() {
  if (timer_) timer_->stop();
}

void router_watchdog::track(const request_ptr& request) {
  std::lock_guard guard(lock_);
  if (spare_.empty()) {
    generations_[current_].insert(request);
    return;
  }
  auto entry = std::move(spare_.back());
  spare_.pop_back();
  entry.value() = request;
  generations_[current_].insert(std::move(entry));
}

void router_watchdog::untrack(const request_ptr& request) {
  std::lock_guard guard(lock_);
  for (auto& generation : generations_) {
    auto entry = generation.extract(request);
    if (entry.empty() || spare_.size() >= kSpareEntries) continue;
    // The caller holds the request: this is never its last reference.
    entry.value().reset();
    spare_.push_back(std::move(entry));
  }
}

size_t router_watchdog::watched() {
  std::lock_guard guard(lock_);
  return generations_[0].size() + generations_[1].size();
}

void router_watchdog::on_alarm() {
  std::set<request_ptr> due;
  try {
    std::lock_guard guard(lock_);
    current_ = (current_ + 1) % 2;
    for (const auto& request : generations_[current_]) {
      const std::string text = request->to_string();
      QORV_LOG_ERROR("Request %s has not completed in a looooong time!\n", text.c_str());
      detail::watchdog_breadcrumb(text);
    }
    // Released after the lock: a request's last reference must not go while we hold it.
    due.swap(generations_[current_]);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("%s\n", e.what());
  } catch (...) {
    QORV_LOG_ERROR("%s\n", "Caught unknown exception!");
  }
}

operation_tracker* get_operation_tracker() { return tracker_slot.load(); }
void set_operation_tracker(operation_tracker* tracker) { tracker_slot.store(tracker); }

watchdog_scope::watchdog_scope(const std::string& name, const std::string& marker) {
  if (auto* tracker = get_operation_tracker()) token_ = tracker->track(name, marker);
}

watchdog_scope::~watchdog_scope() {
  if (token_ == 0) return;
  if (auto* tracker = get_operation_tracker()) tracker->untrack(token_);
}

}  // namespace qorv::router
