// qorv::util::state: a small hierarchical state machine.
#include "qorv_util/state_machine.h"

#include <utility>

#include "utils/log.h"

namespace qorv::util {

// Runs named states that change on string events, with the root object holding the current state
// and the lock. States and transitions are added first, then the initial state is set, then
// start() enters it and process_event() moves on. The setup calls take no lock, so they belong
// before the machine is shared between threads.
state::state() : name_("state_machine") {}

state::state(std::string name, callback on_enter, callback on_exit)
    : name_(std::move(name)), on_enter_(std::move(on_enter)), on_exit_(std::move(on_exit)) {}

state::~state() = default;

std::shared_ptr<state> state::add_state(const std::string& name, callback on_enter, callback on_exit) {
  auto child = std::make_shared<state>(name, std::move(on_enter), std::move(on_exit));
  children_.push_back(child);
  return child;
}

void state::add_transition(std::shared_ptr<state>& from, const std::shared_ptr<state>& to, const std::string& event) {
  auto t = std::make_unique<transition>();
  // Held weakly, so states that lead to each other do not keep each other alive.
  t->target = to;
  t->event = event;
  from->transitions_.push_back(std::move(t));
}

void state::set_initial_state(const std::shared_ptr<state>& initial) { initial_ = initial.get(); }

void state::set_on_enter(callback on_enter) { on_enter_ = std::move(on_enter); }

void state::start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (initial_ == nullptr) {
    QORV_LOG_ERROR("can not start a state machine without initial state!\n");
    return;
  }
  current_ = initial_;
  call(on_enter_);
  call(current_->on_enter_);
}

// Exit callbacks run from the inner state outwards, while start() enters from the machine inwards.
void state::restart() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (current_ != nullptr) call(current_->on_exit_);
    call(on_exit_);
    current_ = nullptr;
  }
  start();
}

bool state::process_event(const std::string& event) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (current_ == nullptr || event.empty()) return false;
  for (const auto& t : current_->transitions_) {
    if (t->event != event) continue;
    // An expired target, or the current state itself, still consumes the event and returns true,
    // but runs no callbacks.
    const std::shared_ptr<state> target = t->target.lock();
    if (target && target.get() != current_) {
      call(current_->on_exit_);
      current_ = target.get();
      call(current_->on_enter_);
    }
    return true;
  }
  return false;
}

state* state::current_state() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return current_;
}

}  // namespace qorv::util
