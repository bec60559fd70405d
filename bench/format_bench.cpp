// utils::string::format beside vsnprintf into a stack buffer, the baseline it must stay near.

#include <cstdarg>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "utils/string/format.h"

namespace {

__attribute__((format(printf, 1, 2))) int stack_format(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  benchmark::DoNotOptimize(buffer);
  return n;
}

// A typical log line: a few integers and a short text.
void BM_Format_LogLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = utils::string::format("stopping %s after %d ms (%llu requests)\n", "plugin_installer", 5000,
                                          12345ULL);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Format_LogLine);

void BM_Vsnprintf_LogLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        stack_format("stopping %s after %d ms (%llu requests)\n", "plugin_installer", 5000, 12345ULL));
  }
}
BENCHMARK(BM_Vsnprintf_LogLine);

// Wide text under %ls, as the plug-in library formats all its texts.
void BM_Format_Wide(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = utils::string::format("path: %ls", L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\Gr\u00fc\u00dfe");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Format_Wide);

void BM_Vsnprintf_Wide(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(stack_format("path: %ls", L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\Gr\u00fc\u00dfe"));
  }
}
BENCHMARK(BM_Vsnprintf_Wide);

// Output longer than the stack buffer: the formatter measures and formats again.
void BM_Format_Long(benchmark::State& state) {
  const std::string payload(2000, 'x');
  for (auto _ : state) {
    std::string s = utils::string::format("<%s>", payload.c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Format_Long);

}  // namespace

BENCHMARK_MAIN();
