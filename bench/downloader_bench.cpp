// The downloader beside bare libcurl, against the HTTPS test server on 127.0.0.1 in the same run:
// one 256 MiB file into a file (curl back end) beside one easy transfer to a file, and 1000 small
// memory downloads through the queue (all queued at once, and one after another) beside bare
// requests: on one reused easy handle (one connection), on a new easy handle per request (so a new
// connection and handshake) with only the test CA to load, and the same with the system bundle
// loaded for every handle (what certificate loading per connection costs); and beside TLS
// handshakes alone (libcurl's connect-only mode, nothing requested). A small download's figures
// per download and the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "qorv_downloader/DownloadJob.h"
#include "qorv_downloader/Downloader.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"

namespace {

constexpr std::uint64_t kLargeSize = 256ull << 20;
constexpr int kSmallCount = 1000;

struct World {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  qorv::test::TempDir out;
  World() {
    server.trust_in(root.path());
    const auto large = server.folder() / "large.bin";
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(3);
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream f(large, std::ios::binary);
    for (std::uint64_t i = 0; i < kLargeSize / block.size(); ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    f.close();
    server.set_routes({{"/large", {{"body_file", large.string()}}}, {"/small", {{"body", std::string(512, 's')}}}});
    // libcurl's own default bundle, as the downloader's store holds it, with the test CA added.
    std::string system_file;
    if (CURL* probe = curl_easy_init()) {
      char* text = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) system_file = text;
      curl_easy_cleanup(probe);
    }
    std::ofstream bundle(system_bundle, std::ios::binary);
    bundle << std::ifstream(system_file, std::ios::binary).rdbuf() << std::ifstream(server.ca_certificate()).rdbuf();
  }
  std::filesystem::path system_bundle = out.path() / "system_and_test_ca.pem";
};

World& world() {
  static World w;
  return w;
}

std::map<std::string, double> seconds;  // mean seconds per iteration, by benchmark
std::map<std::string, int> requests;    // requests per iteration, by benchmark of small downloads

class DoneJob : public qorv::downloader::DownloadJob {
 public:
  using DownloadJob::DownloadJob;
  void onDownloadCompleted(std::uint8_t result) override {
    std::lock_guard lock(mutex);
    this->result = result;
    done = true;
    cv.notify_all();
  }
  std::uint8_t wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    return result;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::uint8_t result = 0;
};

qorv::downloader::DownloadJobSettings settings() {
  qorv::downloader::DownloadJobSettings s;
  s.maxRetries = 0;
  return s;
}

void record(const std::string& name, benchmark::State& state, double total, int count = 1) {
  seconds[name] = total / static_cast<double>(state.iterations());
  requests[name] = count;
}

void BM_LargeFile_Downloader(benchmark::State& state) {
  auto& w = world();
  auto downloader = qorv::downloader::makeDownloader({.backends = {qorv::downloader::Curl}}, true);
  const auto target = w.out.path() / "downloader.bin";
  double total = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto job = std::make_shared<DoneJob>(settings());
    job->setUrl(w.server.url("/large"));
    job->setFilePath(target.string());
    downloader->enqueueFileDownload(job);
    if (job->wait() != qorv::downloader::Success) state.SkipWithError("download failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
  record("large_downloader", state, total);
}

size_t toFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

void BM_LargeFile_BareCurl(benchmark::State& state) {
  auto& w = world();
  const auto target = w.out.path() / "bare.bin";
  const std::string ca = w.server.ca_certificate().string();
  const std::string url = w.server.url("/large");
  double total = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(target.c_str(), "wb");
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // the test CA alone, as the downloader trusts on this server
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &toFile);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, f);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_easy_cleanup(e);
    std::fclose(f);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
  record("large_bare", state, total);
}

// Argument 0: all queued at once (the queue's workers run them side by side); 1: one after
// another, each queued when the one before it completed.
void BM_SmallMemory_Downloader(benchmark::State& state) {
  auto& w = world();
  const bool in_a_row = state.range(0) != 0;
  auto downloader = qorv::downloader::makeDownloader({.backends = {qorv::downloader::Curl}}, true);
  const std::string url = w.server.url("/small");
  double total = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<DoneJob>> jobs;
    for (int i = 0; i < kSmallCount; ++i) {
      auto job = std::make_shared<DoneJob>(settings());
      job->setUrl(url);
      downloader->enqueueMemoryDownload(job);
      jobs.push_back(job);
      if (in_a_row && job->wait() != qorv::downloader::Success) state.SkipWithError("download failed");
    }
    for (auto& job : jobs)
      if (job->wait() != qorv::downloader::Success) state.SkipWithError("download failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  record(in_a_row ? "small_downloader_in_a_row" : "small_downloader", state, total, kSmallCount);
}

size_t toString(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

// An easy handle for the small route that trusts the test CA alone, writing into `body`.
CURL* small_handle(const std::string& url, const std::string& ca, std::string* body) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &toString);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  return e;
}

// Argument 0: one handle reused, so one connection; 1: a new handle, connection and handshake
// per request; 2: the same, each handle loading the system bundle besides the test CA (a tenth
// of the requests: each costs tens of milliseconds).
void BM_SmallMemory_BareCurl(benchmark::State& state) {
  auto& w = world();
  const bool handshake_each = state.range(0) != 0;
  const int count = state.range(0) == 2 ? kSmallCount / 10 : kSmallCount;
  const std::string ca = (state.range(0) == 2 ? w.system_bundle : w.server.ca_certificate()).string();
  const std::string url = w.server.url("/small");
  double total = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    std::string body;
    CURL* e = small_handle(url, ca, &body);
    for (int i = 0; i < count; ++i) {
      if (handshake_each && i != 0) {
        curl_easy_cleanup(e);
        e = small_handle(url, ca, &body);
      }
      body.clear();
      if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("transfer failed");
    }
    curl_easy_cleanup(e);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.SetItemsProcessed(state.iterations() * count);
  static const char* const names[] = {"small_bare", "small_handshake_each", "small_system_bundle_each"};
  record(names[state.range(0)], state, total, count);
}

// A connection and its TLS handshake, nothing requested, on a new handle each time.
void BM_Handshake_BareCurl(benchmark::State& state) {
  auto& w = world();
  const std::string ca = w.server.ca_certificate().string();
  const std::string url = w.server.url("/small");
  double total = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kSmallCount; ++i) {
      CURL* e = small_handle(url, ca, nullptr);
      curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
      if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("handshake failed");
      curl_easy_cleanup(e);
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  record("small_handshake_only", state, total, kSmallCount);
}

BENCHMARK(BM_LargeFile_BareCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LargeFile_Downloader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallMemory_BareCurl)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SmallMemory_Downloader)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SmallMemory_BareCurl)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Handshake_BareCurl)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SmallMemory_Downloader)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SmallMemory_BareCurl)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* name, const char* ours, const char* bare) {
    if (!seconds.count(ours) || !seconds.count(bare)) return;
    // Throughput of ours relative to bare libcurl: bare time / our time.
    std::printf("%s: downloader throughput / bare libcurl = %.2f\n", name, seconds[bare] / seconds[ours]);
  };
  ratio("256 MiB file", "large_downloader", "large_bare");
  ratio("1000 small memory downloads", "small_downloader", "small_bare");
  ratio("1000 small memory downloads, a handshake each", "small_downloader", "small_handshake_each");
  ratio("1000 small memory downloads one after another, a handshake each", "small_downloader_in_a_row",
        "small_handshake_each");
  // One small download's cost, in milliseconds, beside a handshake alone.
  for (const char* name : {"small_downloader_in_a_row", "small_downloader", "small_bare", "small_handshake_each",
                           "small_system_bundle_each", "small_handshake_only"}) {
    if (seconds.count(name)) std::printf("%s: %.3f ms a download\n", name, seconds[name] * 1000.0 / requests[name]);
  }
  auto per_handshake = [](const char* name, const char* ours) {
    const char* handshake = "small_handshake_only";
    if (!seconds.count(ours) || !seconds.count(handshake)) return;
    std::printf("%s / handshake alone = %.2f\n", name,
                (seconds[ours] / requests[ours]) / (seconds[handshake] / requests[handshake]));
  };
  per_handshake("a small download, one after another", "small_downloader_in_a_row");
  per_handshake("a bare download on a new handle", "small_handshake_each");
  per_handshake("a bare download loading the system bundle", "small_system_bundle_each");
  return 0;
}
