#include "utils/log.h"

#include <spdlog/spdlog.h>

namespace utils::log {
namespace {

spdlog::level::level_enum to_spdlog(int lvl) {
  switch (lvl) {
    case debug: return spdlog::level::debug;
    case info: return spdlog::level::info;
    case warning: return spdlog::level::warn;
    case error: return spdlog::level::err;
    default: return lvl < debug ? spdlog::level::trace : spdlog::level::critical;
  }
}

// The default logger as this thread last saw it. The logging controller (and tests) replace the
// default logger while other threads log, so the raw pointer alone could dangle. The weak
// reference kept here tells whether the logger it names still lives; while it does and the raw
// pointer still names it, that is the default logger, reached without the registry's lock. Only
// after a swap does a thread take the lock, once, to refresh. The reference is weak so that no
// thread keeps a retired logger and its sinks alive past the controller's shut-down.
std::shared_ptr<spdlog::logger> current_logger() {
  thread_local spdlog::logger* seen_raw = nullptr;
  thread_local std::weak_ptr<spdlog::logger> seen;
  spdlog::logger* raw = spdlog::default_logger_raw();
  if (raw == nullptr) return nullptr;
  if (raw == seen_raw) {
    if (std::shared_ptr<spdlog::logger> logger = seen.lock()) return logger;
  }
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  seen = logger;
  seen_raw = logger.get();
  return logger;
}

}  // namespace

bool enabled(int lvl) noexcept {
  try {
    const std::shared_ptr<spdlog::logger> logger = current_logger();
    return logger != nullptr && logger->should_log(to_spdlog(lvl));
  } catch (...) {
    return false;
  }
}

void write(int lvl, const char* file, int line, const char* function, const std::string& message) noexcept {
  try {
    const std::shared_ptr<spdlog::logger> logger = current_logger();
    if (logger == nullptr) return;
    // The message is data, never a format string.
    logger->log(spdlog::source_loc{file, line, function}, to_spdlog(lvl), spdlog::string_view_t(message));
  } catch (...) {
  }
}

Call::Call(int lvl) noexcept : level_(lvl) {
  try {
    logger_ = current_logger();
    if (logger_ != nullptr && !logger_->should_log(to_spdlog(lvl))) logger_.reset();
  } catch (...) {
    logger_.reset();
  }
}

Call::~Call() = default;

void Call::write(const char* file, int line, const char* function, const std::string& message) noexcept {
  if (logger_ == nullptr) return;
  try {
    logger_->log(spdlog::source_loc{file, line, function}, to_spdlog(level_), spdlog::string_view_t(message));
  } catch (...) {
  }
}

}  // namespace utils::log
