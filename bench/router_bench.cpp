// Round trip of one request through the router: post -> handler on a router worker -> completion
// -> the sender's future. Beside it, the same hand-offs over a bare mutex-and-condition-variable
// queue per endpoint (sender -> worker -> sender), so the router's own cost shows as the ratio.
// Each iteration sends a batch of requests spread over the endpoints and waits for all answers,
// with the threads placed by the scheduler, and again kept to one or two processors (see
// `placement`: where the threads land moves a run's time more than either side's code does).
// Then stop() with a million requests queued, beside answering and clearing a bare deque of as many.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_protocol/message.pb.h"
#include "router/endpoint_base.h"
#include "router/future_result.h"
#include "router/message_queue_impl.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "utils/log.h"

namespace {

constexpr int batch = 64;

class echo_endpoint : public qorv::router::endpoint_base {
 public:
  echo_endpoint(const std::string& name, std::string path) : endpoint_base(name), path_(std::move(path)) {}
  void register_routes() override {
    register_get_handler(path_, [](std::shared_ptr<qorv::router::request> r) { return r->complete(); }, nullptr);
  }

 private:
  std::string path_;
};

// Which processors the threads of one run may use. Whether the sender and the worker that
// answers it share a processor decides most of a run's time, on either side: sharing one, a batch
// costs a switch or two; apart, each hand-over is a wake-up across processors, and the two meet
// on the queue's lock. Left to the scheduler, a run falls into either mode by chance, and runs of
// the same code differ by up to four times. `cpus` > 0 fixes the mode: the calling thread, and so
// every thread the run starts, keeps to that many processors, the last ones it may use (the first
// ones are where pinned test runs usually go). Both sides get the same processors.
class placement {
 public:
  explicit placement(int cpus) {
    if (cpus <= 0 || sched_getaffinity(0, sizeof(previous_), &previous_) != 0) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int left = cpus;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && left > 0; --cpu) {
      if (!CPU_ISSET(cpu, &previous_)) continue;
      CPU_SET(cpu, &chosen);
      --left;
    }
    pinned_ = left == 0 && sched_setaffinity(0, sizeof(chosen), &chosen) == 0;
  }
  ~placement() {
    if (pinned_) sched_setaffinity(0, sizeof(previous_), &previous_);
  }
  placement(const placement&) = delete;
  placement& operator=(const placement&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t previous_{};
  bool pinned_ = false;
};

void router_round_trip(benchmark::State& state, int endpoints, int cpus) {
  const placement where(cpus);
  if (cpus > 0 && !where.pinned()) {
    state.SkipWithError("too few processors to pin to");
    return;
  }
  // Per-request log lines would measure the logger; keep warnings and errors only. Published as
  // the logging controller publishes it: a logger set through spdlog alone is reached through a
  // counted reference, whose count every level check of every thread would bounce between them.
  spdlog::set_level(spdlog::level::warn);
  utils::log::set_default_logger(spdlog::default_logger());
  qorv::router::router::create("bench");
  std::vector<std::string> paths;
  for (int i = 0; i < endpoints; ++i) {
    paths.push_back("/echo/" + std::to_string(i));
    qorv::router::register_endpoint(std::make_shared<echo_endpoint>("echo" + std::to_string(i), paths.back()));
  }
  qorv::router::router::instance()->start();
  std::vector<qorv::protocol::Message> messages(batch);
  for (int i = 0; i < batch; ++i) {
    messages[i].set_verb(qorv::protocol::Message::GET);
    messages[i].set_path(paths[i % endpoints]);
  }
  std::vector<qorv::router::future_result_ptr> futures(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      qorv::protocol::Message m = messages[i];
      futures[i] = qorv::router::post_message(std::move(m), nullptr);
    }
    for (auto& f : futures) {
      if (!f->get()->succeeded()) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  qorv::router::router::instance()->stop();
  qorv::router::router::destroy();
}

void BM_router_round_trip(benchmark::State& state) { router_round_trip(state, static_cast<int>(state.range(0)), 0); }
void BM_router_round_trip_pinned(benchmark::State& state) {
  router_round_trip(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

// The router's own work per request, without a hand-over between threads: the endpoint's queue
// serves a post on the posting thread while it is idle (as the updater proxy's does), so post,
// dispatch, handler, completion and the future's answer all run here, one request at a time. The
// time per iteration is the CPU a request costs on the road above, less the wake-ups and switches.
void BM_router_request_on_poster(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  utils::log::set_default_logger(spdlog::default_logger());
  qorv::router::router::create("bench");
  auto endpoint = std::make_shared<echo_endpoint>("echo", "/echo/0");
  qorv::router::register_endpoint(endpoint);
  qorv::router::router::instance()->start();
  std::static_pointer_cast<qorv::router::message_queue_impl>(endpoint->get_message_queue())->run_on_poster_when_idle(true);
  qorv::protocol::Message message;
  message.set_verb(qorv::protocol::Message::GET);
  message.set_path("/echo/0");
  for (auto _ : state) {
    qorv::protocol::Message m = message;
    auto future = qorv::router::post_message(std::move(m), nullptr);
    if (!future->get()->succeeded()) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  qorv::router::router::instance()->stop();
  qorv::router::router::destroy();
}

// The bare form: one worker thread per endpoint with its own locked queue; each request carries
// its own mutex, condition variable and answer, as a future would.
struct bare_request {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int result = 0;
};

class bare_endpoint {
 public:
  bare_endpoint() : worker_([this] { run(); }) {}
  ~bare_endpoint() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void post(const std::shared_ptr<bare_request>& r) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(r);
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<bare_request> r;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        r = queue_.front();
        queue_.pop_front();
      }
      {
        std::lock_guard lock(r->m);
        r->result = 1;
        r->done = true;
      }
      r->cv.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<bare_request>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

void bare_queue_round_trip(benchmark::State& state, int endpoints, int cpus) {
  const placement where(cpus);
  if (cpus > 0 && !where.pinned()) {
    state.SkipWithError("too few processors to pin to");
    return;
  }
  std::vector<std::unique_ptr<bare_endpoint>> workers;
  for (int i = 0; i < endpoints; ++i) workers.push_back(std::make_unique<bare_endpoint>());
  std::vector<std::shared_ptr<bare_request>> requests(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      requests[i] = std::make_shared<bare_request>();
      workers[i % endpoints]->post(requests[i]);
    }
    for (auto& r : requests) {
      std::unique_lock lock(r->m);
      r->cv.wait(lock, [&] { return r->done; });
      if (r->result != 1) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_bare_queue_round_trip(benchmark::State& state) {
  bare_queue_round_trip(state, static_cast<int>(state.range(0)), 0);
}
void BM_bare_queue_round_trip_pinned(benchmark::State& state) {
  bare_queue_round_trip(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

// stop() of a router one of whose queues holds `n` requests of two routes, interleaved, behind a
// request that never gets its answer: the stop cancels every one of them (their futures all
// become ready with -4). Beside it, the least that cancelling so many takes: answering as many
// bare requests (each under its own lock, waking its waiter) taken from a bare deque, which is
// then cleared.
void BM_router_stop_with_queued_requests(benchmark::State& state) {
  const int64_t n = state.range(0);
  // Every cancelled request writes a warning line: a million lines would measure the logger.
  spdlog::set_level(spdlog::level::err);
  for (auto _ : state) {
    qorv::router::router::create("bench");
    qorv::router::router::instance()->start();
    auto queue = qorv::router::router::instance()->impl()->create_message_queue("flood");
    std::atomic<int> held{0};
    auto hold = [&](std::shared_ptr<qorv::router::request> r) {
      ++held;
      return r->defer();
    };
    queue->register_handler(qorv::protocol::Message::GET, "/a", hold, nullptr);
    queue->register_handler(qorv::protocol::Message::SET, "/b", hold, nullptr);
    std::vector<qorv::router::future_result_ptr> futures;
    futures.reserve(static_cast<size_t>(n) + 1);
    qorv::protocol::Message message;
    for (int64_t i = 0; i <= n; ++i) {
      message.set_verb(i % 2 ? qorv::protocol::Message::SET : qorv::protocol::Message::GET);
      message.set_path(i % 2 ? "/b" : "/a");
      futures.push_back(qorv::router::post_message(message, nullptr));
      // The first one is handed over and held, so that the rest stays queued.
      while (i == 0 && held.load() == 0) std::this_thread::yield();
    }
    const auto began = std::chrono::steady_clock::now();
    qorv::router::router::instance()->stop();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    for (const auto& f : futures)
      if (!f->is_ready() || f->get()->result_code() != -4) state.SkipWithError("a request was not cancelled");
    futures.clear();
    qorv::router::router::destroy();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_bare_deque_answer_and_clear(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::deque<std::shared_ptr<bare_request>> queue;
    for (int64_t i = 0; i < n; ++i) queue.push_back(std::make_shared<bare_request>());
    std::vector<std::shared_ptr<bare_request>> waiters(queue.begin(), queue.end());  // the senders' hold
    const auto began = std::chrono::steady_clock::now();
    for (const auto& r : queue) {
      {
        std::lock_guard lock(r->m);
        r->result = -4;
        r->done = true;
      }
      r->cv.notify_all();
    }
    queue.clear();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

// On a shared machine the median swings with the load and the placement (the bare queue's worker
// either keeps up without sleeping or sleeps per request); with repetitions, the minimum is also
// reported, the steadier figure for the ratio.
double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// The CPU column is the whole process's: workers, waits that spin and the sender together.
BENCHMARK(BM_router_round_trip)->Arg(1)->Arg(8)->UseRealTime()->MeasureProcessCPUTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_bare_queue_round_trip)->Arg(1)->Arg(8)->UseRealTime()->MeasureProcessCPUTime()->ComputeStatistics("min", minimum);
// Kept to one processor, and to two: the same placement for both sides (see `placement`).
void pinned_round_trips(benchmark::internal::Benchmark* b) {
  b->ArgNames({"endpoints", "cpus"})->Args({1, 1})->Args({1, 2})->Args({8, 2});
  b->UseRealTime()->MeasureProcessCPUTime()->ComputeStatistics("min", minimum);
}
BENCHMARK(BM_router_round_trip_pinned)->Apply(pinned_round_trips);
BENCHMARK(BM_bare_queue_round_trip_pinned)->Apply(pinned_round_trips);
BENCHMARK(BM_router_request_on_poster)->MeasureProcessCPUTime();
BENCHMARK(BM_router_stop_with_queued_requests)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_bare_deque_answer_and_clear)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
