#pragma once
// The process's default logger. Every log line of the code base goes through QORV_LOG_*; the
// logging controller decides where the lines end up by configuring spdlog's default logger.

#include "utils/string/format.h"

namespace utils::log {

enum level : int { debug = 1, info = 2, warning = 3, error = 4 };

// True when a line of this level would be written; no logger means nothing is written.
bool enabled(int lvl) noexcept;
// Writes an already formatted message. Never throws and reports nothing back.
void write(int lvl, const char* file, int line, const char* function, const std::string& message) noexcept;

}  // namespace utils::log

#define QORV_LOG_AT(lvl, ...)                                                                    \
  do {                                                                                           \
    if (::utils::log::enabled(lvl))                                                              \
      ::utils::log::write(lvl, __FILE__, __LINE__, __func__, ::utils::string::format(__VA_ARGS__)); \
  } while (0)

#define QORV_LOG_DEBUG(...) QORV_LOG_AT(::utils::log::debug, __VA_ARGS__)
#define QORV_LOG_INFO(...) QORV_LOG_AT(::utils::log::info, __VA_ARGS__)
#define QORV_LOG_WARN(...) QORV_LOG_AT(::utils::log::warning, __VA_ARGS__)
#define QORV_LOG_ERROR(...) QORV_LOG_AT(::utils::log::error, __VA_ARGS__)
