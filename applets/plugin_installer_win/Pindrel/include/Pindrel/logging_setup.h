#pragma once
// What the utility's start-up gives the logging controller: the sink mask from five feature flags
// and the two line filters. Both read the feature-flag store; without a store every flag takes its
// default. Called on the main thread during start-up.

#include <vector>

#include "qorv_logging/logging_settings.h"

namespace pindrel {

// Logging on ("logging_enabled", default off) 1, files ("logging_to_file_enabled", off) 2, console
// ("logging_to_console_enabled", on) 4, keep files ("remain_log_files_enabled", off) 32, in-memory
// ("inmemory_logs_enabled", on) 64: 68 when no flag is set.
qorv::logging::LoggingFlags make_sink_mask();

// In order: while "remove_input_tracker_logging_filter" is on (default off), a line containing
// "BROADCAST /input_tracker/events" is emptied; always, a line ending in a line feed loses that one
// line feed.
std::vector<qorv::logging::LogFilter> make_line_filters();

}  // namespace pindrel
