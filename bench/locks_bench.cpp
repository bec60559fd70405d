// A writer's wait for a reader-writer lock that eight reading threads keep taking, with each
// reader holding it for a moment and the readers overlapping: the locks of both families (built on
// WriterPreferringMutex) beside std::shared_mutex, which lets new readers pass a waiting writer.
// A reader gives up after one second, so the reference's waits are cut at about a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "utils/threading/writer_preferring_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Mutex>
void BM_WriterWaitUnderEightReaders(benchmark::State& state) {
  Mutex mutex;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        bool counted = false;
        while (!stop.load() && Clock::now() < give_up) {
          std::shared_lock lock(mutex);
          if (!counted) counted = (++started, true);
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    while (started.load() < 8) std::this_thread::yield();
    const auto asked = Clock::now();
    { std::unique_lock lock(mutex); }
    const auto waited = Clock::now() - asked;
    stop = true;
    for (auto& r : readers) r.join();
    state.SetIterationTime(std::chrono::duration<double>(waited).count());
  }
}
BENCHMARK_TEMPLATE(BM_WriterWaitUnderEightReaders, utils::threading::WriterPreferringMutex)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_WriterWaitUnderEightReaders, std::shared_mutex)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The uncontended cost of a shared hold, ours beside the reference.
template <class Mutex>
void BM_SharedLockUncontended(benchmark::State& state) {
  Mutex mutex;
  for (auto _ : state) {
    mutex.lock_shared();
    mutex.unlock_shared();
  }
}
BENCHMARK_TEMPLATE(BM_SharedLockUncontended, utils::threading::WriterPreferringMutex);
BENCHMARK_TEMPLATE(BM_SharedLockUncontended, std::shared_mutex);

}  // namespace

BENCHMARK_MAIN();
