// The state of one download job and its transitions.
#include "qorv_downloader/JobStateMachine.h"

#include "utils/log.h"

namespace qorv::downloader {

// The observer is moved in and may be empty, in which case notifyStateChanged only logs.
JobStateMachine::JobStateMachine(Observer observer) : observer_(std::move(observer)) {
  QORV_LOG_INFO("JobStateMachine: initialized with state %d", static_cast<int>(state_));
}

// Running to Running is refused, so a second start fails, while Aborting and Aborted accept
// themselves, so a repeated abort still succeeds. Nothing leads out of Aborted.
bool JobStateMachine::isValidTransition(std::int32_t from, std::int32_t to) {
  switch (from) {
    case Idle:
      return to == Running || to == Aborted;
    case Running:
      return to == Idle || to == Aborting;
    case Aborting:
      return to == Aborting || to == Aborted;
    case Aborted:
      return to == Aborted;
    default:
      QORV_LOG_INFO("JobStateMachine: state change from %d to %d is considered as invalid", from, to);
      return false;
  }
}

// Call with mutex_ held, as transition does: the check and the write must be one step.
bool JobStateMachine::_setJobState(std::int32_t to) {
  QORV_LOG_INFO("JobStateMachine: about to change state from %d to %d", static_cast<int>(state_), to);
  if (!isValidTransition(state_, to)) return false;
  state_ = to;
  return true;
}

void JobStateMachine::notifyStateChanged(std::int32_t state) {
  QORV_LOG_INFO("JobStateMachine: state changed to %d", state);
  if (observer_) observer_(state);
}

// The target is chosen and set under one lock, so no other thread can change the state in between.
// targetOf runs with mutex_ held and must not call state() or isInState().
bool JobStateMachine::transition(const std::function<std::optional<std::int32_t>(std::int32_t)>& targetOf) {
  std::int32_t before = 0;
  std::int32_t target = 0;
  {
    std::lock_guard lock(mutex_);
    const auto wanted = targetOf(state_);
    if (!wanted) return false;
    before = state_;
    target = *wanted;
    if (!_setJobState(target)) return false;
  }
  // Waiters and the observer are called after the lock is released, so the observer may call back
  // into this object, though the state may have moved on by then.
  changed_.notify_all();
  // Aborting to Aborting returns true but is not reported.
  if (before != target) notifyStateChanged(target);
  return true;
}

bool JobStateMachine::start() {
  return transition([](std::int32_t) { return std::optional<std::int32_t>(Running); });
}

bool JobStateMachine::abort() {
  return transition([](std::int32_t from) -> std::optional<std::int32_t> {
    switch (from) {
      case Idle: return Aborted;
      case Running: return Aborting;
      case Aborting: return Aborting;
      case Aborted: return Aborted;
      default: return std::nullopt;
    }
  });
}

// From Idle or Aborted this asks for Idle, which the table refuses, so finishing a job that is not
// active returns false.
bool JobStateMachine::finish() {
  return transition([](std::int32_t from) -> std::optional<std::int32_t> {
    return from == Aborting ? Aborted : Idle;
  });
}

bool JobStateMachine::isInState(std::initializer_list<std::int32_t> states) const {
  std::lock_guard lock(mutex_);
  for (auto s : states)
    if (s == state_) return true;
  return false;
}

std::int32_t JobStateMachine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Returns true at once if an abort came earlier, and false if `until` passes first. Waiting
// releases mutex_, so abort() can get in.
bool JobStateMachine::waitForAbortUntil(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, until, [this] { return state_ == Aborting || state_ == Aborted; });
}

}  // namespace qorv::downloader
