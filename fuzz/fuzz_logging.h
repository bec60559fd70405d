#pragma once
// Log lines of the code under test are formatted (formatting is part of what a hostile input
// reaches) and then dropped, so a fuzzing run is not slowed down by writing them.

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace qorv::fuzz {

inline void format_and_drop_log_lines() {
  static const bool done = [] {
    auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    return true;
  }();
  (void)done;
}

}  // namespace qorv::fuzz
