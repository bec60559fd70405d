// Round trip of one request through the router: post -> handler on a router worker -> completion
// -> the sender's future. Beside it, the same hand-offs over a bare mutex-and-condition-variable
// queue per endpoint (sender -> worker -> sender), so the router's own cost shows as the ratio.
// Each iteration sends a batch of requests spread over the endpoints and waits for all answers.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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
#include "router/router.h"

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

void BM_router_round_trip(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  // Per-request log lines would measure the logger; keep warnings and errors only.
  spdlog::set_level(spdlog::level::warn);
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

void BM_bare_queue_round_trip(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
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

}  // namespace

// On a shared machine the median swings with the load (the bare queue's worker either keeps up
// without sleeping or sleeps per request); with repetitions, the minimum is also reported, the
// steadier figure for the ratio.
double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_router_round_trip)->Arg(1)->Arg(8)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_bare_queue_round_trip)->Arg(1)->Arg(8)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK_MAIN();
