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
// default logger while other threads log, so the raw pointer alone could dangle; the counted
// reference kept here holds the logger it names alive, so a raw pointer equal to it is that same
// living logger and the check takes no lock. Only after a swap does a thread take the registry's
// lock, once, to refresh its reference.
spdlog::logger* current_logger() {
  thread_local std::shared_ptr<spdlog::logger> seen;
  spdlog::logger* raw = spdlog::default_logger_raw();
  if (raw != seen.get()) seen = spdlog::default_logger();
  return seen.get();
}

}  // namespace

bool enabled(int lvl) noexcept {
  try {
    spdlog::logger* logger = current_logger();
    return logger != nullptr && logger->should_log(to_spdlog(lvl));
  } catch (...) {
    return false;
  }
}

void write(int lvl, const char* file, int line, const char* function, const std::string& message) noexcept {
  try {
    spdlog::logger* logger = current_logger();
    if (logger == nullptr) return;
    // The message is data, never a format string.
    logger->log(spdlog::source_loc{file, line, function}, to_spdlog(lvl), spdlog::string_view_t(message));
  } catch (...) {
  }
}

}  // namespace utils::log
