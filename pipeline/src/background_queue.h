#pragma once
// The engine's background queue as its parts post to it: work that may block for long (the key
// refresh, the depot polls, a check's deadline) or that must not run inside the step that asks for
// it. A job holds the engine (engine_state's owner) while it runs and is dropped, unrun, when the
// engine is gone or ending; it takes the engine's lock itself.
//
// Made by the engine and handed to its parts at construction; any thread (it locks nothing).
//   jobs.post(0, [this](bool cancelled) { if (cancelled) return; road_step step(shared_); ... });

#include <cstdint>
#include <functional>
#include <memory>

namespace qorv::pipeline {

class engine_state;

class background_queue {
 public:
  explicit background_queue(engine_state& state) : state_(state) {}
  background_queue(const background_queue&) = delete;
  background_queue& operator=(const background_queue&) = delete;

  // Posts `fn` after `delay_ms` (at once for 0). It runs with the engine held, `cancelled` true when
  // the queue discarded it; it does not run once the engine is gone. False when there is no queue.
  bool post(std::int64_t delay_ms, std::function<void(bool cancelled)> fn);

 private:
  engine_state& state_;  // the engine's, which owns this queue's poster
};

}  // namespace qorv::pipeline
