// One log call through the logging controller with the default sink mask (console and in-memory:
// only the in-memory ring is attached), beside spdlog writing the same line to a null sink.
//
// Both sides format the same line the same way (utils::string::format), at the same level, and
// hand it to spdlog::logger::log with a source location: the same time stamp and record. The
// reference then stops: spdlog's null_sink_mt takes no lock (its mutex is a null mutex) and keeps
// nothing. The controller's call also checks its level, marks the logger it is inside and copies
// the record into the ring. The ratio is therefore what the call and the ring cost over spdlog's
// own floor for the same line; BM_Spdlog_RingbufferSink shows what spdlog's own ring (a mutex and
// a copy) would cost in the ring's place.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "qorv_logging/controller.h"
#include "utils/log.h"
#include "utils/string/format.h"

namespace {

using Singleton = utils::object_oriented::SharedSingleton<qorv::logging::Controller>;

// The controller exists for the whole run (created in main), as in the utility.
void BM_Controller_DefaultMask(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) QORV_LOG_INFO("stopping %s after %d ms (%d requests)", "plugin_installer", 5000, ++i);
}
BENCHMARK(BM_Controller_DefaultMask);
BENCHMARK(BM_Controller_DefaultMask)->Threads(4);

// The same call, reaching the default logger through spdlog's locked look-up (a shared reference
// taken under the registry's mutex) instead of its raw pointer: what a look-up that is safe
// against a concurrent rebuild of the default logger costs.
void BM_Controller_DefaultMask_LockedLookup(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    if (logger && logger->should_log(spdlog::level::info)) {
      const std::string message =
          utils::string::format("stopping %s after %d ms (%d requests)", "plugin_installer", 5000, ++i);
      logger->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::info,
                  spdlog::string_view_t(message));
    }
  }
}
BENCHMARK(BM_Controller_DefaultMask_LockedLookup);
BENCHMARK(BM_Controller_DefaultMask_LockedLookup)->Threads(4);

// The same line and call shape as the controller's, formatted the same way.
void LogSameLineInto(benchmark::State& state, spdlog::logger& logger) {
  int i = 0;
  for (auto _ : state) {
    const std::string message =
        utils::string::format("stopping %s after %d ms (%d requests)", "plugin_installer", 5000, ++i);
    logger.log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::info, spdlog::string_view_t(message));
  }
}

std::shared_ptr<spdlog::logger> TraceLogger(const char* name, spdlog::sink_ptr sink) {
  auto made = std::make_shared<spdlog::logger>(name, std::move(sink));
  made->set_level(spdlog::level::trace);
  return made;
}

void BM_Spdlog_NullSink(benchmark::State& state) {
  static auto logger = TraceLogger("null", std::make_shared<spdlog::sinks::null_sink_mt>());
  LogSameLineInto(state, *logger);
}
BENCHMARK(BM_Spdlog_NullSink);
BENCHMARK(BM_Spdlog_NullSink)->Threads(4);

// spdlog's own ring of as many records as the controller's.
void BM_Spdlog_RingbufferSink(benchmark::State& state) {
  static auto logger = TraceLogger("ring", std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000));
  LogSameLineInto(state, *logger);
}
BENCHMARK(BM_Spdlog_RingbufferSink);
BENCHMARK(BM_Spdlog_RingbufferSink)->Threads(4);

// spdlog's own formatting into a null sink: the floor of any spdlog log call.
void BM_Spdlog_NullSink_Fmt(benchmark::State& state) {
  static auto logger = [] {
    auto made = std::make_shared<spdlog::logger>("null_fmt", std::make_shared<spdlog::sinks::null_sink_mt>());
    made->set_level(spdlog::level::trace);
    return made;
  }();
  int i = 0;
  for (auto _ : state) logger->info("stopping {} after {} ms ({} requests)", "plugin_installer", 5000, ++i);
}
BENCHMARK(BM_Spdlog_NullSink_Fmt);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const qorv::logging::LoggingSettings settings(
      "bench", "ambitplus", qorv::logging::LoggingFlags::Console | qorv::logging::LoggingFlags::InMemory,
      "/tmp/qorv-logging-bench/unused.log", "", {}, 2, qorv::logging::DEFAULT_LOG_PATTERN);
  Singleton::create(qorv::logging::LoggingType::Local, settings);
  benchmark::RunSpecifiedBenchmarks();
  Singleton::destroy();
  benchmark::Shutdown();
  return 0;
}
