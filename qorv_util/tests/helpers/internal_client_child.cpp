// Asks IsInternalClient about each path of its command line, in a process of its own: the running
// executable's certificate is read once per process, so a test that signs a program must start it
// afresh. Prints the log lines of each call ("[level] message") followed by "result: true|false".
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "qorv_util/api_utils.h"

int main(int argc, char** argv) {
  auto logger = std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::stdout_sink_st>());
  logger->set_level(spdlog::level::trace);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%l] %v", spdlog::pattern_time_type::local, ""));
  spdlog::set_default_logger(logger);
  for (int i = 1; i < argc; ++i) {
    const bool internal = qorv::api::IsInternalClient(argv[i]);
    logger->flush();
    std::printf("result: %s\n", internal ? "true" : "false");
    std::fflush(stdout);
  }
  return 0;
}
