// The road of a downloaded depot file to a stored depot, in process: the depot job's hand-over of a
// plain download of a 64 MiB capsule (its MAC), the pipeline's signature check, the cache's entry
// and the unpacking into the depot folder, until the depot is PRESENT again. Beside it, in the same
// run, one plain SHA-256 pass over the same capsule (1 MiB reads, OpenSSL), and the capsule's
// payload written once: the least any road that checks and stores the depot must do.
//
// CPU is this thread's (the whole road runs on the caller's thread); wall is reported beside it.
// The pipeline reaches READY once over the HTTPS test server before anything is timed; each
// iteration then puts the same capsule back under a fresh download name, drops its cache entry
// and hands it over again. The 1-minute load is reported as load1_min / load1_max.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "concurrent/dp_queue.h"
#include "status_wait.h"
#include "filesystem/data_folder.h"
#include "filesystem/native_path.h"
#include "pipeline/download/depot_download_job.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "qorv_downloader/Downloader.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"

namespace {

using nlohmann::json;
using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 64u << 20;
const std::string kUpdatePath = "/pipeline/v2/update/ambitplus4/win/public";
const std::string kGroup = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
const std::string kDepot = "depot0";

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double load1() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

using qorv::bench::StatusWait;

// The engine's depot operations as a depot job reports them, made directly (no relay judges them).
class EngineDepots : public qorv::pipeline::depot_sink {
 public:
  explicit EngineDepots(std::shared_ptr<qorv::pipeline::pipeline_impl> engine) : engine_(std::move(engine)) {}
  void set_error(std::int32_t code, const std::string& message) override { engine_->set_error(code, message); }
  std::shared_ptr<qorv::pipeline::ireporting_handler> get_reporting_handler() override {
    return engine_->get_reporting_handler();
  }
  void set_unpacking() override {}
  void on_depot_downloaded(const DownloadContext& c, const qorv::pipeline::depot_temporary_file& file) override {
    engine_->on_depot_downloaded(c, file);
  }
  void remove_from_cache(const std::string& mac) override { engine_->remove_from_cache(mac); }
  void set_progress(std::int32_t type, float percent, float rate, std::uint64_t done, std::uint64_t total) override {
    engine_->set_progress(type, percent, rate, done, total);
  }
  void set_retry_countdown(std::int32_t code, std::uint32_t seconds) override {
    engine_->set_retry_countdown(code, seconds);
  }
  bool set_depot_state(const DownloadContext& c, DepotState from, DepotState to) override {
    return engine_->set_depot_state(c, from, to);
  }

 private:
  const std::shared_ptr<qorv::pipeline::pipeline_impl> engine_;
};

// The machine root, the server, a site of one depot and a pipeline that has stored it once.
struct Road {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  std::filesystem::path work = server.folder() / "bench";
  std::filesystem::path data = work / "data";
  json site;
  std::filesystem::path capsule;  // the site's copy, read by the references
  std::shared_ptr<qorv::downloader::Downloader> downloader =
      qorv::downloader::makeDownloader({.backends = {qorv::downloader::Curl}}, true);
  std::shared_ptr<qorv::pipeline::pipeline_file_storage> storage;
  std::shared_ptr<qorv::pipeline::pipeline_impl> pipeline;
  std::shared_ptr<const qorv::pipeline::depot_temporaries> temporaries;
  std::shared_ptr<EngineDepots> depots;
  StatusWait status;
  qorv::protocol::updates::Depot_DownloadContext context;

  Road() {
    server.trust_in(root.path());
    qorv::concurrent::dpInit();
    std::filesystem::create_directories(work / "files");
    std::filesystem::create_directories(data);
    // Random bytes: the capsule is about as large as the payload, as for packed binaries.
    const auto payload = work / "files" / "payload";
    {
      std::ofstream out(payload, std::ios::binary);
      std::mt19937_64 random(11);
      std::string chunk(1 << 20, '\0');
      for (std::size_t mib = 0; mib < kPayloadBytes >> 20; ++mib) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
          const auto v = random();
          chunk.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    const json files = {{{"name", kDepot + "/data.bin"}, {"mode", 420}, {"data_path", payload.string()}}};
    site = qorv::test::make_update_site(
        {{"out", (work / "site").string()},
         {"host", server.url("")},
         {"update_path", kUpdatePath},
         {"sign", true},
         {"build_id", 41},
         {"version", "2.0.41"},
         {"access_group", kGroup},
         {"depots", {{{"name", kDepot}, {"files", files}, {"details_extra", {{"required", true}}}}}},
         {"groups",
          {{{"uuid", kGroup},
            {"lastModified", 3},
            {"keys", {{{"name", "app-key"}, {"version", 1}, {"lastModified", "3"}, {"key", "m"}}}}}}}});
    server.set_routes(site["routes"]);
    capsule = site["depots"][kDepot]["path"].get<std::string>();

    auto c = std::make_shared<qorv::pipeline::pipeline_configuration>();
    c->data_folder = data.string();
    c->product_id = "ambitplus4";
    c->channel_name = "public";
    c->pipeline_host = server.url("");
    c->pipeline_hosts = {server.url("")};
    c->os_build = "0.0";
    c->public_key = site["public_key"];
    storage = std::make_shared<qorv::pipeline::pipeline_file_storage>(c, [] { return std::string("DE"); });
    pipeline = qorv::pipeline::create_pipeline_impl(c, storage, downloader, 86400, std::string(64, 'a'));
    pipeline->set_status_callback([this](const Status& s) { status.add(s); });
    pipeline->start();
    pipeline->check_for_updates();
    if (!status.wait(Status::UPDATE_READY)) throw std::runtime_error("the update did not become ready");

    const std::string build = storage->get_build_id(Depot::NEXT);
    const Depot depot = storage->get_depot(build, kDepot);
    context.set_build_id(build);
    context.set_depot_name(kDepot);
    context.set_cipher_suite(depot.cipher_suite());
    context.set_key(depot.key());
    context.set_iv(depot.iv());
    context.set_mac(depot.mac());
    context.set_size(depot.size());
    context.set_usage(Depot::NEXT);
    *context.mutable_signatures() = depot.signatures();
    std::error_code ec;
    temporaries = qorv::pipeline::depot_temporaries::open(qorv::filesystem::open_data_folder(qorv::filesystem::path(data.string()), ec),
                                                          qorv::filesystem::path(data.string()), ec);
    if (!temporaries) throw std::runtime_error("no temporaries: " + ec.message());
    depots = std::make_shared<EngineDepots>(pipeline);
  }

  ~Road() {
    if (pipeline) pipeline->set_status_callback(nullptr);
    depots.reset();
    pipeline.reset();
  }

  // The depot back to DOWNLOADING and out of the cache, and a job whose download is the capsule.
  std::shared_ptr<qorv::pipeline::depot_download_job> prepare() {
    const auto state = storage->get_depot_state(context.build_id(), kDepot);
    if (!pipeline->set_depot_state(context, state, Depot::DOWNLOADING)) throw std::runtime_error("no state change");
    pipeline->remove_from_cache(context.mac());
    auto job = std::make_shared<qorv::pipeline::depot_download_job>(depots, context.size());
    job->set_download_context(context);
    job->set_temporaries(temporaries);
    const std::string download = qorv::filesystem::native_path(qorv::filesystem::path(job->getFilePath()));
    std::filesystem::copy_file(capsule, download);
    // On disk before the clock starts, as a finished download is.
    const int sync = std::system(("sync -d '" + download + "'").c_str());
    static_cast<void>(sync);
    return job;
  }
};

std::unique_ptr<Road> the_road;

Road& road() {
  if (!the_road) the_road = std::make_unique<Road>();
  return *the_road;
}

// One SHA-256 pass over `file` in reads of the buffer's size.
void sha256_pass(const std::filesystem::path& file, std::vector<char>& buffer) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit(ctx.get(), EVP_sha256());
  std::ifstream in(file, std::ios::binary);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  benchmark::DoNotOptimize(digest);
}

void report(benchmark::State& state, double cpu, double lo, double hi, std::uint64_t bytes) {
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000.0 / static_cast<double>(state.iterations()));
  state.counters["load1_min"] = lo;
  state.counters["load1_max"] = hi;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_DownloadedCapsuleToStoredDepot_Ours(benchmark::State& state) {
  Road& r = road();
  double cpu = 0, lo = load1(), hi = lo;
  for (auto _ : state) {
    state.PauseTiming();
    auto job = r.prepare();
    const std::string download = qorv::filesystem::native_path(qorv::filesystem::path(job->getFilePath()));
    state.ResumeTiming();
    const double before = thread_cpu_seconds();
    job->onDownloadCompleted(200);
    cpu += thread_cpu_seconds() - before;
    state.PauseTiming();
    if (r.storage->get_depot_state(r.context.build_id(), kDepot) != Depot::PRESENT)
      state.SkipWithError("the depot was not stored");
    job.reset();
    std::error_code gone;
    std::filesystem::remove(download, gone);
    lo = std::min(lo, load1());
    hi = std::max(hi, load1());
    state.ResumeTiming();
  }
  report(state, cpu, lo, hi, std::filesystem::file_size(r.capsule));
}
BENCHMARK(BM_DownloadedCapsuleToStoredDepot_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);

// One SHA-256 pass over the capsule (what a single MAC-and-signature digest costs), then the
// payload written once to a new file: the floor of checking and storing the depot.
void BM_OneSha256PassAndPayloadWrite_Reference(benchmark::State& state) {
  Road& r = road();
  double cpu = 0, lo = load1(), hi = lo;
  std::vector<char> buffer(1 << 20);
  const auto payload = r.work / "files" / "payload";
  const auto copy = r.work / "files" / "payload.copy";
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    sha256_pass(r.capsule, buffer);
    std::ifstream from(payload, std::ios::binary);
    std::ofstream to(copy, std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
    to.close();
    cpu += thread_cpu_seconds() - before;
    state.PauseTiming();
    std::filesystem::remove(copy);
    lo = std::min(lo, load1());
    hi = std::max(hi, load1());
    state.ResumeTiming();
  }
  report(state, cpu, lo, hi, std::filesystem::file_size(r.capsule));
}
BENCHMARK(BM_OneSha256PassAndPayloadWrite_Reference)->Unit(benchmark::kMillisecond)->Iterations(5);

// The SHA-256 pass alone: what each extra hash of the whole capsule adds to ours.
void BM_OneSha256Pass_Reference(benchmark::State& state) {
  Road& r = road();
  double cpu = 0, lo = load1(), hi = lo;
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    sha256_pass(r.capsule, buffer);
    cpu += thread_cpu_seconds() - before;
    lo = std::min(lo, load1());
    hi = std::max(hi, load1());
  }
  report(state, cpu, lo, hi, std::filesystem::file_size(r.capsule));
}
BENCHMARK(BM_OneSha256Pass_Reference)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_road.reset();
  return 0;
}
