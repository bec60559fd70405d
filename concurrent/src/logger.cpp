// The concurrency library's own small log facility.
#include "concurrent/logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "utils/string/format.h"

namespace qorv::concurrent {
namespace {

struct SinkSlot {
  std::mutex mutex;
  // Held weakly: whoever installs a sink must keep it alive, or messages are dropped once it is
  // gone.
  std::weak_ptr<LoggerSink> sink = impl::defaultSink();
};

SinkSlot& sinkSlot() {
  static SinkSlot slot;
  return slot;
}

// Levels outside 0 to 4 throw, and logMessage() passes that on to its caller.
const char* prefixFor(int level) {
  switch (level) {
    case 0: return "INFO   : ";
    case 1: return "DEBUG  : ";
    case 2: return "WARNING: ";
    case 3: return "ERROR  : ";
    case 4: return "FATAL  : ";
    default: throw std::runtime_error("Invalid Log Level");
  }
}

}  // namespace

namespace impl {

void LoggerDefaultSink::write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The static pointer is the lasting owner; without it the weak pointer returned here would expire
// at once.
std::weak_ptr<LoggerSink> defaultSink() {
  static const std::shared_ptr<LoggerSink> sink = std::make_shared<LoggerDefaultSink>();
  return sink;
}

}  // namespace impl

std::weak_ptr<LoggerSink> loggerSink() {
  auto& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  return slot.sink;
}

void setLoggerSink(std::weak_ptr<LoggerSink> sink) {
  auto& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  slot.sink = std::move(sink);
}

// Locking the weak pointer keeps the sink alive until its write returns. The slot's mutex is not
// held here, so a sink may itself call setLoggerSink(). Level 3 with the text "x" writes "ERROR  :
// x".
void logMessage(const std::weak_ptr<LoggerSink>& sink, int level, const char* format, ...) {
  auto target = sink.lock();
  if (!target) return;
  va_list args;
  va_start(args, format);
  std::string message = utils::string::vformat(format, args);
  va_end(args);
  // The formatter answers an empty text when it cannot render the format.
  if (message.empty() && format != nullptr && *format != '\0') return;
  target->write(prefixFor(level) + message);
}

}  // namespace qorv::concurrent
