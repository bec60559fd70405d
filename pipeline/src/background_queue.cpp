// The engine's background jobs: each holds the engine while it runs, or does not run.
#include "background_queue.h"

#include <exception>
#include <utility>

#include "concurrent/dp_queue.h"
#include "engine_state.h"
#include "shared/report_gate.h"
#include "utils/log.h"

namespace qorv::pipeline {

bool background_queue::post(std::int64_t delay_ms, std::function<void(bool cancelled)> fn) {
  auto queue = qorv::concurrent::dpBackgroundQueue();
  if (!queue) return false;
  auto job = [owner = state_.owner(), gate = state_.gate, fn = std::move(fn)](bool discarded) {
    const report_gate::pass pass(*gate);
    auto held = pass ? owner.lock() : nullptr;
    if (held) {
      try {
        fn(discarded);
      } catch (const std::exception& e) {
        QORV_LOG_ERROR("pipeline background job failed: %s", e.what());
      }
    }
  };
  return delay_ms > 0 ? !queue->asyncAfter(delay_ms, job).empty() : queue->async(job);
}

}  // namespace qorv::pipeline
