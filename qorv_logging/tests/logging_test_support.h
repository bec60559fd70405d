#pragma once
// Helpers shared by the logging tests.

#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qorv_logging/debugger_output_sink.h"
#include "qorv_logging/filtered_log_sink.h"
#include "qorv_logging/logging_settings.h"
#include "qorv_logging/memory_ring_sink.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::logging::testing {

// The two line filters of the utility's start-up: with the input-tracker flag on, lines of that
// broadcast are emptied (and so dropped); always, one trailing line feed is removed.
inline std::vector<LogFilter> StartupFilters(bool removeInputTracker) {
  std::vector<LogFilter> filters;
  if (removeInputTracker) {
    filters.emplace_back([](std::string& line) {
      if (line.find("BROADCAST /input_tracker/events") != std::string::npos) line.clear();
    });
  }
  filters.emplace_back([](std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  });
  return filters;
}

// A short name per sink kind, with the level where the matrix cares about it.
inline std::string SinkKind(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  const std::string level = std::string(spdlog::level::to_string_view(sink->level()).data(),
                                        spdlog::level::to_string_view(sink->level()).size());
  if (auto filtered = std::dynamic_pointer_cast<FilteredLogSink>(sink)) {
    return std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(filtered->inner()) ? "filtered-file"
                                                                                                : "filtered-?";
  }
  if (std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(sink)) return "file";
  if (std::dynamic_pointer_cast<spdlog::sinks::stderr_color_sink_mt>(sink)) return "stderr:" + level;
  if (std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink)) return "stdout:" + level;
  if (std::dynamic_pointer_cast<DebuggerOutputSink>(sink)) return "debugger:" + level;
  if (std::dynamic_pointer_cast<MemoryRingSink>(sink)) return "ring:" + level;
  return "?";
}

inline std::vector<std::string> SinkKinds(const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<std::string> kinds;
  if (!logger) return kinds;
  for (const auto& sink : logger->sinks()) kinds.push_back(SinkKind(sink));
  return kinds;
}

inline std::vector<std::string> RingLines() {
  auto logger = spdlog::default_logger();
  if (!logger) return {};
  for (const auto& sink : logger->sinks()) {
    if (auto ring = std::dynamic_pointer_cast<MemoryRingSink>(sink)) {
      std::vector<std::string> lines;
      for (const auto& record : ring->last_raw())
        lines.emplace_back(record.payload.data(), record.payload.size());
      return lines;
    }
  }
  return {};
}

// The log helper's tests: spdlog's default logger caught in a ring for the test's life, a machine
// root and a folder of the test's own, and the names in an archive as zipinfo reads them.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<MemoryRingSink>(100));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override { spdlog::shutdown(); }

  // The archive's entry names, sorted.
  std::vector<std::string> Names(const std::filesystem::path& archive) {
    const auto listed = qorv::test::run_command({"zipinfo", "-1", archive.string()});
    std::vector<std::string> names;
    std::string line;
    for (char c : listed.out) {
      if (c == '\n') {
        names.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
};

}  // namespace qorv::logging::testing
