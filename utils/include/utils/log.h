#pragma once
// The process's default logger. Every log line of the code base goes through QORV_LOG_*; the
// logging controller decides where the lines end up by configuring spdlog's default logger.

#include <memory>
#include <string>

#include "utils/string/format.h"

namespace spdlog {
class logger;
}

namespace utils::log {

enum level : int { debug = 1, info = 2, warning = 3, error = 4 };

// True when a line of this level would be written; no logger means nothing is written.
bool enabled(int lvl) noexcept;
// Writes an already formatted message. Never throws and reports nothing back.
void write(int lvl, const char* file, int line, const char* function, const std::string& message) noexcept;

// One log call: holds the default logger from the level check to the write, so that the call
// counts a reference once, not once for the check and again for the write.
class Call {
 public:
  explicit Call(int lvl) noexcept;
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  explicit operator bool() const noexcept { return logger_ != nullptr; }
  void write(const char* file, int line, const char* function, const std::string& message) noexcept;

 private:
  int level_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace utils::log

#define QORV_LOG_AT(lvl, ...)                                                                  \
  do {                                                                                         \
    ::utils::log::Call qorv_log_call_(lvl);                                                    \
    if (qorv_log_call_)                                                                        \
      qorv_log_call_.write(__FILE__, __LINE__, __func__, ::utils::string::format(__VA_ARGS__)); \
  } while (0)

#define QORV_LOG_DEBUG(...) QORV_LOG_AT(::utils::log::debug, __VA_ARGS__)
#define QORV_LOG_INFO(...) QORV_LOG_AT(::utils::log::info, __VA_ARGS__)
#define QORV_LOG_WARN(...) QORV_LOG_AT(::utils::log::warning, __VA_ARGS__)
#define QORV_LOG_ERROR(...) QORV_LOG_AT(::utils::log::error, __VA_ARGS__)
