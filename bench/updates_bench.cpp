// GET "/updates/status" through the router to the updates endpoint and back, beside the bare round
// trip of the router benchmark (an endpoint whose handler answers at once) on the same router in
// the same run, so the endpoint's own cost (the pipeline's reader lock, the status copy and its
// packing) shows as the ratio. Each iteration sends a batch and waits for every answer.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "concurrent/dp_queue.h"
#include "pipeline/pipeline_configuration.h"
#include "router/endpoint_base.h"
#include "router/future_result.h"
#include "router/router.h"
#include "test_support/temp_machine_root.h"
#include "updates/updates_endpoint.h"

namespace {

constexpr int batch = 64;

class echo_endpoint : public qorv::router::endpoint_base {
 public:
  echo_endpoint() : endpoint_base("echo") {}
  void register_routes() override {
    register_get_handler("/echo", [](std::shared_ptr<qorv::router::request> r) { return r->complete(); }, nullptr);
  }
};

// One router with both endpoints for the whole program.
struct bench_router {
  bench_router() {
    spdlog::set_level(spdlog::level::warn);
    qorv::concurrent::dpInit();
    qorv::router::router::create("bench");
    qorv::router::register_endpoint(std::make_shared<echo_endpoint>());
    // An update host nothing listens on: the pipeline starts and stays idle.
    qorv::router::register_endpoint(qorv::updates::create_updates_endpoint(nullptr, [](qorv::pipeline::pipeline_configuration& c) {
      c.pipeline_host = "https://127.0.0.1:9";
      c.pipeline_hosts = {c.pipeline_host};
    }));
    qorv::router::router::instance()->start();
  }
  ~bench_router() {
    qorv::router::router::instance()->stop();
    qorv::router::router::destroy();
    qorv::concurrent::dpShutdown(true);
  }
  qorv::test::TempMachineRoot root;
};

void round_trips(benchmark::State& state, const std::string& path) {
  qorv::protocol::Message message;
  message.set_verb(qorv::protocol::Message::GET);
  message.set_path(path);
  std::vector<qorv::router::future_result_ptr> futures(batch);
  for (auto _ : state) {
    for (auto& f : futures) {
      qorv::protocol::Message m = message;
      f = qorv::router::post_message(m, nullptr);
    }
    for (auto& f : futures) {
      if (!f->get()->succeeded()) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_bare_router_round_trip(benchmark::State& state) { round_trips(state, "/echo"); }
void BM_updates_status_round_trip(benchmark::State& state) { round_trips(state, "/updates/status"); }

}  // namespace

BENCHMARK(BM_bare_router_round_trip)->UseRealTime();
BENCHMARK(BM_updates_status_round_trip)->UseRealTime();
BENCHMARK(BM_bare_router_round_trip)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    // Made before and torn down after every benchmark, on the main thread.
    bench_router router;
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
