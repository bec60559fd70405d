#pragma once
// The record that configures the logging controller: which sinks exist (the sink mask), the names
// that make up the log folder and file, the pattern and the line filters of the file sink.
// A plain value: callers build it, the controller keeps its own copy.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qorv::logging {

// The sink mask. Bits not listed have no meaning.
enum class LoggingFlags : uint32_t {
  None = 0x00,
  Enabled = 0x01,        // logging switched on by configuration
  File = 0x02,           // rotating log files (with Enabled, or while user logging is on)
  Console = 0x04,        // coloured console and debugger output (same condition)
  PeriodicFlush = 0x08,  // flush every logger once a second and on errors
  KeepFiles = 0x20,      // keep the log files after SaveUserLogs archived them
  InMemory = 0x40,       // keep recent records in the in-memory ring
};

constexpr LoggingFlags operator|(LoggingFlags a, LoggingFlags b) {
  return static_cast<LoggingFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr LoggingFlags operator&(LoggingFlags a, LoggingFlags b) {
  return static_cast<LoggingFlags>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr bool HasFlag(LoggingFlags mask, LoggingFlags flag) {
  return (static_cast<uint32_t>(mask) & static_cast<uint32_t>(flag)) != 0;
}

// Level setting turned into an spdlog level: Info -> info, Warning -> warn, Error -> err,
// anything else -> info.
enum class Threshold : int32_t { Info = 0, Warning = 1, Error = 2 };

using LogFilter = std::function<void(std::string&)>;

extern const std::string DEFAULT_LOG_PATTERN;

// "<UTC yyyymmddThhmmss>-<name>-<pid>.log".
std::string make_log_file_name(const std::string& name);

class LoggingSettings {
 public:
  // An empty logFilePath is replaced by MakeDefaultLogFilePath(). Creates no file or folder.
  LoggingSettings(const std::string& componentName, const std::string& applicationName,
                  const LoggingFlags& sinkMask, const std::string& logFilePath,
                  const std::string& stateFilePath, const std::vector<std::string>& extraLogSources,
                  int32_t level, const std::string& pattern);

  // Appends `filters` after those already present, in their order.
  void AddFilters(const std::vector<LogFilter>& filters);
  // The temporary folder \ com.qorv.<application>.<component>.logs \ make_log_file_name(component).
  void MakeDefaultLogFilePath();

  LoggingFlags sinkMask() const { return sinkMask_; }
  const std::string& componentName() const { return componentName_; }
  const std::string& applicationName() const { return applicationName_; }
  const std::string& logFilePath() const { return logFilePath_; }
  const std::vector<std::string>& extraLogSources() const { return extraLogSources_; }
  const std::string& stateFilePath() const { return stateFilePath_; }
  int32_t level() const { return level_; }
  std::string pattern() const { return pattern_; }
  std::optional<Threshold> flushLevel() const { return flushLevel_; }
  const std::vector<LogFilter>& filters() const { return filters_; }
  uint64_t inMemoryCapacity() const { return inMemoryCapacity_; }
  // The records the in-memory log keeps unless told otherwise.
  static constexpr uint64_t kDefaultInMemoryCapacity = 10000;

  void setFlushLevel(std::optional<Threshold> level) { flushLevel_ = level; }
  void setInMemoryCapacity(uint64_t capacity) { inMemoryCapacity_ = capacity; }

 private:
  LoggingFlags sinkMask_;
  std::string componentName_;
  std::string applicationName_;
  std::string logFilePath_;
  std::vector<std::string> extraLogSources_;
  std::string stateFilePath_;
  int32_t level_;  // carried and copied; nothing reads it
  std::string pattern_;
  std::optional<Threshold> flushLevel_;
  std::vector<LogFilter> filters_;
  uint64_t inMemoryCapacity_ = kDefaultInMemoryCapacity;
};

}  // namespace qorv::logging
