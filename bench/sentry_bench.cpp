// Anonymising crash-report texts: hostile texts of growing length, which a backtracking pattern
// engine would take in quadratic time or with a stack overflow. The fitted complexity should be
// linear (oN).

#include <string>

#include <benchmark/benchmark.h>

#include "crash_reporting/sentry.h"

namespace {

using qorv::crash_reporting::sentry;

// A credential word followed by one long line, an unclosed tag, a long drive path and an e-mail
// address with long parts, each `n` characters long.
std::string HostileText(size_t n) {
  std::string text = "password ";
  text.append(n, 'a').append("\n<").append(n, 'x').append("\nC:\\").append(n, 'p').append("\n");
  text.append(n / 2, 'a').append("@").append(n / 2, 'b').append(".com\n");
  for (size_t i = 0; i < n / 4; ++i) text += "b.";
  return text;
}

void BM_Anonymize_HostileText(benchmark::State& state) {
  const std::string text = HostileText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sentry::impl::anonymize(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Anonymize_HostileText)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
