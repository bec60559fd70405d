// Post-to-run latency and throughput of a pool job queue with 1, 8 and 10 workers, beside a plain
// mutex-and-condition-variable pool running the same jobs in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/job_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// The baseline: one lock, one condition variable, a deque of functions, N threads.
class PlainPool {
 public:
  explicit PlainPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    condition_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  template <typename F>
  void post(F function) {
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back(std::move(function));
    }
    condition_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      condition_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job(false);
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void(bool)>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

template <typename F>
class FunctionJob final : public qorv::concurrent::Job {
 public:
  explicit FunctionJob(F function) : Job("b"), function_(std::move(function)) {}
  void execute(bool discarded) override { function_(discarded); }

 private:
  F function_;
};

// The queue under test: a started pool queue with exactly `workers` threads.
class QueuePool {
 public:
  explicit QueuePool(int workers) : queue_(qorv::concurrent::StartupState::Created, qorv::concurrent::ExecutorBackend::Pool) {
    queue_.setName("bench");
    queue_.setLimit(qorv::concurrent::LimitType::WorkerThreads, workers);
    queue_.setLimit(qorv::concurrent::LimitType::EnqueuedJobs, 4294967295ULL);
    queue_.impl().activate();
    queue_.start();
  }
  // Jobs of the code base are small Job subclasses (the router's and the downloader's); this one
  // holds the callable itself, as the baseline's std::function does.
  template <typename F>
  void post(F function) {
    queue_.enqueue(std::make_unique<FunctionJob<F>>(std::move(function)));
  }

 private:
  qorv::concurrent::JobQueue queue_;
};

// The body of every job: `rounds` steps of a multiplicative hash, about 1 ns each.
uint64_t work(uint64_t seed, int64_t rounds) {
  for (int64_t r = 0; r < rounds; ++r) seed = (seed ^ (seed >> 29)) * 0xbf58476d1ce4e5b9ULL;
  return seed;
}

// Posts `kBatch` jobs and waits until all have run. Arguments: workers, work rounds per job.
template <typename Pool>
void Throughput(benchmark::State& state) {
  constexpr int kBatch = 20000;
  Pool pool(static_cast<int>(state.range(0)));
  const int64_t rounds = state.range(1);
  std::atomic<int> remaining{0};
  std::atomic<uint64_t> sink{0};
  for (auto _ : state) {
    remaining.store(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      pool.post([&, i](bool) {
        sink.fetch_add(work(static_cast<uint64_t>(i), rounds), std::memory_order_relaxed);
        if (remaining.fetch_sub(1) == 1) remaining.notify_all();
      });
    }
    for (int left = remaining.load(); left != 0; left = remaining.load()) remaining.wait(left);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  benchmark::DoNotOptimize(sink.load());
}

// One job at a time: the time from the post to the moment the job starts on a worker.
template <typename Pool>
void Latency(benchmark::State& state) {
  Pool pool(static_cast<int>(state.range(0)));
  std::atomic<int64_t> ranAt{0};
  for (auto _ : state) {
    ranAt.store(0);
    const auto posted = Clock::now();
    pool.post([&](bool) {
      ranAt.store(Clock::now().time_since_epoch().count());
      ranAt.notify_all();
    });
    for (int64_t at = ranAt.load(); at == 0; at = ranAt.load()) ranAt.wait(at);
    const auto ran = Clock::time_point(Clock::duration(ranAt.load()));
    state.SetIterationTime(std::chrono::duration<double>(ran - posted).count());
  }
}

void Workers(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(8)->Arg(10); }

// Empty jobs measure the queue alone; jobs of about 2 us are closer to a routed message.
void WorkersAndWork(benchmark::internal::Benchmark* b) {
  for (int64_t rounds : {0, 2000}) {
    for (int64_t workers : {1, 8, 10}) b->Args({workers, rounds});
  }
}

}  // namespace

BENCHMARK(Throughput<PlainPool>)->Apply(WorkersAndWork)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Throughput<QueuePool>)->Apply(WorkersAndWork)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Latency<PlainPool>)->Apply(Workers)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Latency<QueuePool>)->Apply(Workers)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
