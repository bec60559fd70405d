// The record that configures the logging controller.
#include "qorv_logging/logging_settings.h"

#include <chrono>
#include <ctime>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "utils/string/format.h"
#include "winapi/process.h"

namespace qorv::logging {

// Holds the settings the logging controller runs with and works out where the log file goes when
// the caller does not say. The constructor stores its arguments; given no log path, it has
// MakeDefaultLogFilePath join the temp directory, a per-component folder and a fresh name from
// make_log_file_name.
const std::string DEFAULT_LOG_PATTERN = "[%Y-%m-%d] [%T.%e] [%n:%t] [%l] [%s:%#] [%o ms] %v";

// The process id keeps apart programs started in the same second; one process asking twice within
// a second for the same name gets the same file name.
std::string make_log_file_name(const std::string& name) {
  // The clock other programs read (std::time's coarse clock may still name the second before).
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32] = {};
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &utc);
  return utils::string::format("%s-%s-%ld.log", stamp, name.c_str(),
                               static_cast<long>(GetCurrentProcessId()));
}

LoggingSettings::LoggingSettings(const std::string& componentName,
                                 const std::string& applicationName, const LoggingFlags& sinkMask,
                                 const std::string& logFilePath, const std::string& stateFilePath,
                                 const std::vector<std::string>& extraLogSources, int32_t level,
                                 const std::string& pattern)
    : sinkMask_(sinkMask),
      componentName_(componentName),
      applicationName_(applicationName),
      logFilePath_(logFilePath),
      extraLogSources_(extraLogSources),
      stateFilePath_(stateFilePath),
      level_(level),
      pattern_(pattern) {
  // Done in the body because the default path is built from the application and component names,
  // which must be set by then.
  if (logFilePath_.empty()) MakeDefaultLogFilePath();
}

void LoggingSettings::AddFilters(const std::vector<LogFilter>& filters) {
  // Appends, so filters from earlier calls stay in front and a repeated one is kept twice.
  filters_.insert(filters_.end(), filters.begin(), filters.end());
}

void LoggingSettings::MakeDefaultLogFilePath() {
  // Application "app" and component "core" give com.qorv.app.core.logs.
  const std::string folder =
      utils::string::format("com.qorv.%s.%s.logs", applicationName_.c_str(), componentName_.c_str());
  const qorv::filesystem::path file =
      qorv::filesystem::temp_directory_path() / qorv::filesystem::path(folder) /
      qorv::filesystem::path(make_log_file_name(componentName_));
  logFilePath_ = file.string();
}

}  // namespace qorv::logging
