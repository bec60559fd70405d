#pragma once
// The concurrency library's own small log facility. Queues and executors write their diagnostics
// here rather than to the process logger, so the library stays usable below the logging subsystem.
// The default sink is the process's standard error stream.

#include <memory>
#include <string>

namespace qorv::concurrent {

enum class LogLevel : int { Info = 0, Debug = 1, Warning = 2, Error = 3, Fatal = 4 };

// Receives finished lines (prefix and message). Called from any thread; must be thread-safe.
class LoggerSink {
 public:
  virtual ~LoggerSink() = default;
  virtual void write(const std::string& line) = 0;
};

namespace impl {

// Writes each line to standard error followed by a line break, then flushes.
class LoggerDefaultSink final : public LoggerSink {
 public:
  void write(const std::string& line) override;
};

// The process-lifetime default sink, created on the first call.
std::weak_ptr<LoggerSink> defaultSink();

}  // namespace impl

// The sink the library currently writes to (the default sink unless replaced). The library keeps
// only a weak reference: the owner of a replacement sink keeps it alive.
std::weak_ptr<LoggerSink> loggerSink();
void setLoggerSink(std::weak_ptr<LoggerSink> sink);

// Formats printf-style and hands "<prefix><message>" to the sink. Does nothing when the sink is gone
// or the format cannot be rendered; throws std::runtime_error "Invalid Log Level" for a level
// outside 0..4.
void logMessage(const std::weak_ptr<LoggerSink>& sink, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace qorv::concurrent
