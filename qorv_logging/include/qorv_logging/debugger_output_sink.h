#pragma once
// The debugger-output sink: formats and writes a record only while a debugger is attached to
// the process. Here the debugger's output channel is the standard error stream (what a tracer
// attached to the process shows), and whether one is attached is asked of the platform at most
// once a second (a read costs about ten microseconds, more than a record); a test may inject
// both the probe and the writer.
//
// Thread-safe through spdlog's base sink mutex.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace qorv::logging {

// Whether a debugger (a tracer) is attached to this process: IsDebuggerPresent.
bool IsDebuggerAttached();

class DebuggerOutputSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Probe = std::function<bool()>;
  using Writer = std::function<void(const std::string&)>;

  // Probes with ThrottledProbe(IsDebuggerAttached) and writes to standard error.
  DebuggerOutputSink();
  // Asks `probe` before every record.
  DebuggerOutputSink(Probe probe, Writer writer);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  Probe probe_;
  Writer writer_;
};

// `probe` asked at most once a second by the clock `now`; in between its last answer stands.
// Thread-safe.
DebuggerOutputSink::Probe ThrottledProbe(
    DebuggerOutputSink::Probe probe,
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);

}  // namespace qorv::logging
