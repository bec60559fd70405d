#include "qorv_logging/debugger_output_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace qorv::logging {

bool IsDebuggerAttached() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  if (got <= 0) return false;
  buffer[got] = '\0';
  const char* line = std::strstr(buffer, "TracerPid:");
  if (line == nullptr) return false;
  return std::strtol(line + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

namespace {

void WriteToStandardError(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t wrote = ::write(STDERR_FILENO, p, left);
    if (wrote <= 0) return;
    p += wrote;
    left -= static_cast<size_t>(wrote);
  }
}

}  // namespace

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
