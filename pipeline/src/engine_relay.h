#pragma once
// A sink of the engine as one of its parts hands it to the download groups it makes: the reports
// every job makes (the error status, the crash-report handler, the waits, the report gate), with
// the part's own reports added by the part's relay (update_check, depot_road).
//
// The groups hold a relay weakly and the relay holds the engine weakly, so a report that comes
// after the engine is gone, or while its owners let go of it, does nothing. The part that made a
// relay retires it when it replaces it (the next check, a stop), under the engine's lock: each
// report that changes the engine is judged there, under that lock, so one already on its way when
// the relay was retired changes nothing either (a query answers nothing).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine_state.h"
#include "pipeline/download/download_sink.h"
#include "road_step.h"
#include "shared/report_gate.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

// For tests that hold a report between its relay and the engine's lock (pipeline_impl::
// set_report_hook): runs the hook, if one is set, with the report's name and the relay.
void run_report_hook(const char* report, const std::shared_ptr<download_sink>& relay);

template <typename Sink>
class engine_relay : public Sink, public std::enable_shared_from_this<engine_relay<Sink>> {
 public:
  // `state`: the engine's shared state, sharing the engine's ownership (it holds the engine while
  // a report runs).
  explicit engine_relay(const std::shared_ptr<engine_state>& state)
      : state_(state), gate_(state->gate), timing_(state->configuration->downloads) {}

  void set_error(std::int32_t code, const std::string& message) override {
    write("set_error", [&](engine_state& state) { state.set_error(code, message); });
  }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override {
    // None for a retired relay: an event of a cancelled group's job would tell of a check or a
    // download that no longer runs.
    std::shared_ptr<ireporting_handler> handler;
    report("get_reporting_handler", [&](engine_state& state) {
      utils::threading::ReaderLockGuard guard(state.lock_);
      if (!retired_) handler = state.reporting_handler();
    });
    return handler;
  }
  download_timing download_settings() override { return timing_; }
  bool begin_report() override { return gate_->enter(); }
  void end_report() override { gate_->leave(); }

  // Under the engine's writer lock: from now on nothing reported through this relay changes the
  // engine.
  void retire() { retired_ = true; }

 protected:
  // Runs the query `fn` under the engine's reader lock unless the engine is ending.
  template <typename Fn>
  void read(Fn&& fn) {
    const report_gate::pass pass(*gate_);
    if (!pass) return;
    auto state = state_.lock();
    if (!state) return;
    utils::threading::ReaderLockGuard guard(state->lock_);
    fn(*state);
  }
  // Runs the report `fn` under the engine's writer lock, unless the engine is ending or the relay
  // is retired by then.
  template <typename Fn>
  void write(const char* what, Fn&& fn) {
    report(what, [&](engine_state& state) {
      utils::threading::WriterLockGuard guard(state.lock_);
      if (!retired_) fn(state);
    });
  }
  // As write, as one step of the road (road_step.h): an exception met in it ends the road in a
  // named error, for the job that reported has nobody to hand it to.
  template <typename Fn>
  void step(const char* what, Fn&& fn) {
    report(what, [&](engine_state& state) {
      road_step step(state);
      if (retired_) return;
      try {
        fn(state);
      } catch (const std::exception& e) {
        state.fail_road_step(what, e.what());
      }
    });
  }

 private:
  // Runs `fn`, which takes the engine's lock and judges the relay there, unless the engine is
  // ending.
  template <typename Fn>
  void report(const char* what, Fn&& fn) {
    const report_gate::pass pass(*gate_);
    if (!pass) return;
    auto state = state_.lock();
    if (!state) return;
    run_report_hook(what, this->shared_from_this());
    fn(*state);
  }

  const std::weak_ptr<engine_state> state_;
  const std::shared_ptr<report_gate> gate_;
  const download_timing timing_;
  bool retired_ = false;  // guarded by the engine's lock
};

}  // namespace qorv::pipeline
