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

}  // namespace

// The logging controller replaces the default logger while other threads log: take a counted
// reference under the registry's lock rather than the raw pointer.
bool enabled(int lvl) noexcept {
  try {
    auto logger = spdlog::default_logger();
    return logger != nullptr && logger->should_log(to_spdlog(lvl));
  } catch (...) {
    return false;
  }
}

void write(int lvl, const char* file, int line, const char* function, const std::string& message) noexcept {
  try {
    auto logger = spdlog::default_logger();
    if (logger == nullptr) return;
    // The message is data, never a format string.
    logger->log(spdlog::source_loc{file, line, function}, to_spdlog(lvl), spdlog::string_view_t(message));
  } catch (...) {
  }
}

}  // namespace utils::log
