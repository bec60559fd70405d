// One log call through the logging controller with the default sink mask (console and in-memory:
// only the in-memory ring is attached), beside spdlog writing the same line to a null sink.

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "qorv_logging/controller.h"
#include "utils/log.h"
#include "utils/string/format.h"

namespace {

using Singleton = utils::object_oriented::SharedSingleton<qorv::logging::Controller>;

void BM_Controller_DefaultMask(benchmark::State& state) {
  const qorv::logging::LoggingSettings settings(
      "bench", "ambitplus", qorv::logging::LoggingFlags::Console | qorv::logging::LoggingFlags::InMemory,
      "/tmp/qorv-logging-bench/unused.log", "", {}, 2, qorv::logging::DEFAULT_LOG_PATTERN);
  Singleton::create(qorv::logging::LoggingType::Local, settings);
  int i = 0;
  for (auto _ : state) QORV_LOG_INFO("stopping %s after %d ms (%d requests)", "plugin_installer", 5000, ++i);
  Singleton::destroy();
}
BENCHMARK(BM_Controller_DefaultMask);

// The same line and call site shape, formatted the same way, into a null sink.
void BM_Spdlog_NullSink(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  int i = 0;
  for (auto _ : state) {
    const std::string message =
        utils::string::format("stopping %s after %d ms (%d requests)", "plugin_installer", 5000, ++i);
    logger->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::info, spdlog::string_view_t(message));
  }
}
BENCHMARK(BM_Spdlog_NullSink);

// spdlog's own formatting into a null sink: the floor of any spdlog log call.
void BM_Spdlog_NullSink_Fmt(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("null_fmt", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  int i = 0;
  for (auto _ : state) logger->info("stopping {} after {} ms ({} requests)", "plugin_installer", 5000, ++i);
}
BENCHMARK(BM_Spdlog_NullSink_Fmt);

}  // namespace

BENCHMARK_MAIN();
