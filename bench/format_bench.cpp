// utils::string::format beside vsnprintf into a stack buffer, the baseline it must stay near.

#include <cstdarg>
#include <cstdio>
#include <locale.h>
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

// The baseline gets a UTF-8 character type for the whole run, else it would fail on the first
// non-ASCII character instead of writing it.
void BM_Vsnprintf_Wide(benchmark::State& state) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t previous = uselocale(utf8);
  for (auto _ : state) {
    const int n = stack_format("path: %ls", L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\Gr\u00fc\u00dfe");
    if (n < 0) state.SkipWithError("vsnprintf failed");
    benchmark::DoNotOptimize(n);
  }
  uselocale(previous);
  freelocale(utf8);
}
BENCHMARK(BM_Vsnprintf_Wide);

// Longer output: 2000 characters fit the formatter's stack buffer; 10000 do not, so it formats a
// second time into the result.
void BM_Format_Long(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string s = utils::string::format("<%s>", payload.c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Format_Long)->Arg(2000)->Arg(10000);

void BM_Vsnprintf_Long(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    char buffer[16384];
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "<%s>", payload.c_str()));
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_Vsnprintf_Long)->Arg(2000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
