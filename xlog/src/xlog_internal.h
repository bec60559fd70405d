#pragma once
// What the logger and its message buffer share inside the library.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "filesystem/no_follow.h"

namespace xlog {

// One stored message ("-tag-", NUL, function, NUL, text) to the log file, as lines.
void output_to_file(std::uint64_t monotonic_us, std::uint64_t wall_us, std::uint32_t thread_id, unsigned level,
                    const char* stored);
// Flushes the log file; a failure closes it for good, reporting `function` as the caller.
void flush_logfile(const char* function);
void LogFpErrorAndClose(const char* operation, const char* function);
// The log folder `folder` (a Windows path) taken as the logger takes it at its first file message:
// the file layer's private folder, secured when made; empty when none could be had.
qorv::filesystem::folder_handle take_log_folder(const std::string& folder);

}  // namespace xlog
