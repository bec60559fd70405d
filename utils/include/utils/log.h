#pragma once
// The process's default logger. Every log line of the code base goes through QORV_LOG_*; the
// logging controller decides where the lines end up by configuring spdlog's default logger.

#include <atomic>
#include <memory>
#include <string>

#include "utils/string/format.h"

namespace spdlog {
class logger;
}

namespace utils::log {

struct Mark;

enum level : int { debug = 1, info = 2, warning = 3, error = 4 };

// True when a line of this level would be written; no logger means nothing is written. Inside a
// LevelScope, answered from the look that scope took.
bool enabled(int lvl) noexcept;
// Writes an already formatted message. Never throws and reports nothing back.
void write(int lvl, const char* file, int line, const char* function, const std::string& message) noexcept;

// Makes `logger` spdlog's default logger (none when null) and the one every log call reaches by a
// plain pointer, counting no reference. The logger it replaces stays alive while a log call is
// still inside it; this returns once no call is (or after a second, for a call stuck in a sink;
// such a logger is freed by a later replacement). A default logger set through spdlog directly
// is still used, through a counted reference.
void set_default_logger(std::shared_ptr<spdlog::logger> logger);

// One log call: holds the default logger from the level check to the write. A logger published
// by set_default_logger is held by this thread's hazard mark, which only this thread writes.
class Call {
 public:
  explicit Call(int lvl) noexcept;
  ~Call() {
    if (mark_ != nullptr) mark_->store(nullptr, std::memory_order_release);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  explicit operator bool() const noexcept { return logger_ != nullptr; }
  void write(const char* file, int line, const char* function, const std::string& message) noexcept;

 private:
  friend class LevelScope;
  void hold(Mark& mark, int lvl);

  int level_;
  spdlog::logger* logger_ = nullptr;
  std::atomic<spdlog::logger*>* mark_ = nullptr;  // set while a published logger is held
  std::shared_ptr<spdlog::logger> counted_;       // holds any other default logger
};

// While one lives on a thread, enabled() on that thread answers from one look at the default
// logger's level, taken when the outermost scope began, instead of a look per question: for a
// short run of work that asks often (one message handled on a hot path). A level changed
// meanwhile counts from the next scope on. Lines are still written through calls of their own.
class LevelScope {
 public:
  LevelScope() noexcept;
  ~LevelScope();
  LevelScope(const LevelScope&) = delete;
  LevelScope& operator=(const LevelScope&) = delete;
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
