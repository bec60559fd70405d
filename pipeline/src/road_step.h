#pragma once
// One step of an update's road in the engine (a check and its results, a download request, a
// depot's report, the polls and the start): the engine's writer lock, held for the step, and a
// scope that collects the state files that could not be written meanwhile. A step in which one
// could not be written ends in the error of the failed write (engine_state::end_road_step), so
// the road never just stops with its caller waiting on an end that no longer comes.
//
// A scoped local on the thread that runs the step, in place of a WriterLockGuard:
//   pipeline_impl::road_step step(*this);

#include "engine_state.h"
#include "pipeline/pipeline_impl.h"
#include "storage/state_file.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

class pipeline_impl::road_step {
 public:
  explicit road_step(pipeline_impl& engine) : lock_(engine.shared_->lock_), engine_(engine) {}
  // Still under the lock: the step's end is reported before anybody else sees the engine.
  ~road_step() { engine_.shared_->end_road_step(failures_); }
  road_step(const road_step&) = delete;
  road_step& operator=(const road_step&) = delete;

 private:
  utils::threading::WriterLockGuard lock_;
  state_file::failure_scope failures_;
  pipeline_impl& engine_;
};

}  // namespace qorv::pipeline
