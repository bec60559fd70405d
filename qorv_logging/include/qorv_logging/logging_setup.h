#pragma once
// What a program's start-up gives the logging controller from the feature flags: the sink mask
// and the line filters. The utility's start-up and the installer library's logging set-up both
// use them. Both read the feature-flag store; without a store every flag takes its default.

#include <vector>

#include "qorv_logging/logging_settings.h"

namespace qorv::logging {

// Logging on ("logging_enabled", default off) 1, files ("logging_to_file_enabled", off) 2, console
// ("logging_to_console_enabled", on) 4, keep files ("remain_log_files_enabled", off) 32, in-memory
// ("inmemory_logs_enabled", on) 64: 68 when no flag is set.
LoggingFlags get_logging_sink_mask();

// Appends, in order: while "remove_input_tracker_logging_filter" is on (default off), a filter that
// empties a line containing "BROADCAST /input_tracker/events"; always, one that takes a single
// line feed off the end of a line.
void add_logging_filters(std::vector<LogFilter>& filters);

}  // namespace qorv::logging
