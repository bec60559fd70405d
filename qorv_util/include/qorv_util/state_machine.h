#pragma once
// qorv::util::state: a small hierarchical state machine. One class serves as a state and as the
// machine: the machine is the top-level state that owns its child states. Child states have
// enter and exit callbacks and string-named transitions to other states; `start` enters the
// initial state and events move the machine along its transitions.
//
// Ownership: the machine owns its states (shared pointers, in creation order); transitions refer
// to their targets weakly. Threading: build the states and transitions before sharing the machine
// (no lock is taken); afterwards start, restart, process_event and current_state may be called
// from any thread. The machine's recursive mutex is held while callbacks run, so a callback may
// feed events to the same machine on its own thread, but must not wait for another thread that
// uses it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorv::util {

class state {
 public:
  using callback = std::function<void()>;

  // A machine named "state_machine" with no callbacks.
  state();
  // One state.
  state(std::string name, callback on_enter, callback on_exit);
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  ~state();

  // A new child state, appended to the machine's states.
  std::shared_ptr<state> add_state(const std::string& name, callback on_enter = {}, callback on_exit = {});
  // A transition from `from` to `to` on `event`; the first one added for an event wins.
  void add_transition(std::shared_ptr<state>& from, const std::shared_ptr<state>& to, const std::string& event);
  void set_initial_state(const std::shared_ptr<state>& initial);
  void set_on_enter(callback on_enter);

  // Enters the machine and its initial state. Without an initial state logs an error and stays
  // unstarted. Starting again re-enters both without calling any exit function.
  void start();
  // Exits the current state and the machine, then starts again.
  void restart();
  // Follows the first transition of the current state named `event` (exact, case-sensitive).
  // True when one matched (also when it leads to the current state or to a state that no longer
  // exists, which change nothing); false before start, for an empty event or when none matched.
  bool process_event(const std::string& event);
  // The current state; null before start.
  state* current_state();

  const std::string& name() const noexcept { return name_; }

 private:
  struct transition {
    std::weak_ptr<state> target;
    std::string event;
  };

  static void call(const callback& fn) {
    if (fn) fn();
  }

  std::string name_;
  callback on_enter_;
  callback on_exit_;
  state* initial_ = nullptr;
  std::recursive_mutex mutex_;
  state* current_ = nullptr;
  std::vector<std::shared_ptr<state>> children_;
  std::vector<std::unique_ptr<transition>> transitions_;
};

}  // namespace qorv::util
