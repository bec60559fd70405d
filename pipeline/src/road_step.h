#pragma once
// One step of an update's road in the engine (a check and its results, a download request, a
// depot's report, the polls and the start): the engine's writer lock, held for the step, and a
// scope that collects the state files that could not be written meanwhile. A step in which one
// could not be written ends in the error of the failed write (engine_state::end_road_step), so
// the road never just stops with its caller waiting on an end that no longer comes; nor does a step
// left by an exception, and one that ends otherwise is looked at by the depot road (its download
// ended with nothing on its way is ready or an error, never a status that nothing will change).
//
// A scoped local on the thread that runs the step, in place of a WriterLockGuard:
//   road_step step(shared_state);

#include <exception>

#include "engine_state.h"
#include "storage/state_file.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

class road_step {
 public:
  explicit road_step(engine_state& state) : lock_(state.lock_), state_(state) {}
  // Still under the lock: the step's end is reported before anybody else sees the engine.
  ~road_step() { state_.end_road_step(failures_, std::uncaught_exceptions() > exceptions_); }
  road_step(const road_step&) = delete;
  road_step& operator=(const road_step&) = delete;

 private:
  utils::threading::WriterLockGuard lock_;
  state_file::failure_scope failures_;
  engine_state& state_;
  const int exceptions_ = std::uncaught_exceptions();  // those already on their way when it began
};

}  // namespace qorv::pipeline
