// What a program's start-up gives the logging controller from the feature flags.
#include "qorv_logging/logging_setup.h"

#include <string>

#include "constants/feature_flags.h"
#include "feature_flags/features.h"

namespace qorv::logging {

namespace flags = qorv::constants::feature_flags;

namespace {

// Turns feature flags into the logging controller's sink mask and its line filters. Both
// get_logging_sink_mask and add_logging_filters ask is_enabled, which falls back to the caller's
// default when there is no flag store, so they give a usable answer either way.
bool is_enabled(const std::string& name, bool default_value) {
  const auto* store = qorv::util::feature_flags::features::instance();
  return store != nullptr ? store->is_enabled(name, default_value) : default_value;
}

}  // namespace

LoggingFlags get_logging_sink_mask() {
  struct bit {
    const std::string& flag;
    bool default_value;
    LoggingFlags value;
  };
  // With no store, the defaults alone give Console | InMemory.
  const bit bits[] = {
      {flags::logging_enabled, false, LoggingFlags::Enabled},
      {flags::logging_to_file_enabled, false, LoggingFlags::File},
      {flags::logging_to_console_enabled, true, LoggingFlags::Console},
      {flags::remain_log_files_enabled, false, LoggingFlags::KeepFiles},
      {flags::inmemory_logs_enabled, true, LoggingFlags::InMemory},
  };
  LoggingFlags mask = LoggingFlags::None;
  for (const bit& b : bits) {
    if (is_enabled(b.flag, b.default_value)) mask = mask | b.value;
  }
  return mask;
}

void add_logging_filters(std::vector<LogFilter>& filters) {
  if (is_enabled(flags::remove_input_tracker_logging_filter, false)) {
    // A matching line is emptied, since the filter can only edit the string it is handed.
    filters.emplace_back([](std::string& line) {
      if (line.find("BROADCAST /input_tracker/events") != std::string::npos) line.clear();
    });
  }
  filters.emplace_back([](std::string& line) {
    // Drops a single newline; the empty test comes first because back() on an empty string is
    // undefined.
    if (!line.empty() && line.back() == '\n') line.pop_back();
  });
}

}  // namespace qorv::logging
