// The debugger-output sink.
#include "qorv_logging/debugger_output_sink.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "winapi/debug_timing.h"

namespace qorv::logging {

// Passes log records to standard error while a debugger is attached and drops them otherwise. The
// sink asks a probe before it formats a record; the default probe caches its answer, so frequent
// logging does not query the platform each time.
bool IsDebuggerAttached() { return IsDebuggerPresent() != FALSE; }

namespace {

void WriteToStandardError(const std::string& text) {
  // Standard error is unbuffered: the record leaves whole, at once.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// The state is held by shared pointer, so copies of the returned function share one answer and one
// clock.
DebuggerOutputSink::Probe ThrottledProbe(DebuggerOutputSink::Probe probe,
                                         std::function<std::chrono::steady_clock::time_point()> now) {
  struct State {
    std::mutex mutex;
    bool asked = false;
    bool answer = false;
    std::chrono::steady_clock::time_point at;
  };
  auto state = std::make_shared<State>();
  return [state, probe = std::move(probe), now = std::move(now)] {
    const auto time = now();
    std::lock_guard lock(state->mutex);
    // An answer from 10.0 s still serves at 10.9 s; at 11.0 s the probe is asked again.
    if (!state->asked || time - state->at >= std::chrono::seconds(1)) {
      state->answer = probe();
      state->asked = true;
      state->at = time;
    }
    return state->answer;
  };
}

DebuggerOutputSink::DebuggerOutputSink()
    : DebuggerOutputSink(ThrottledProbe(IsDebuggerAttached), WriteToStandardError) {}

DebuggerOutputSink::DebuggerOutputSink(Probe probe, Writer writer)
    : probe_(std::move(probe)), writer_(std::move(writer)) {}

void DebuggerOutputSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!probe_ || !probe_()) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (writer_) writer_(std::string(formatted.data(), formatted.size()));
}

}  // namespace qorv::logging
