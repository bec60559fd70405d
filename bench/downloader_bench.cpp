// The downloader beside bare libcurl, against the HTTPS test server on 127.0.0.1 in the same run:
// one 256 MiB file into a file (curl back end) beside one easy transfer to a file, and 1000 small
// memory downloads through the queue beside the same requests on one reused easy handle, and beside
// a new easy handle (so a new connection and handshake) per request with only the test CA to load:
// the cost of a handshake alone. The ratios (downloader / bare) are printed at the end.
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
  }
};

World& world() {
  static World w;
  return w;
}

std::map<std::string, double> seconds;  // mean seconds per iteration, by benchmark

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

void record(const std::string& name, benchmark::State& state, double total) {
  seconds[name] = total / static_cast<double>(state.iterations());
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

void BM_SmallMemory_Downloader(benchmark::State& state) {
  auto& w = world();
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
    }
    for (auto& job : jobs)
      if (job->wait() != qorv::downloader::Success) state.SkipWithError("download failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  record("small_downloader", state, total);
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
// per request.
void BM_SmallMemory_BareCurl(benchmark::State& state) {
  auto& w = world();
  const bool handshake_each = state.range(0) != 0;
  const std::string ca = w.server.ca_certificate().string();
  const std::string url = w.server.url("/small");
  double total = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    std::string body;
    CURL* e = small_handle(url, ca, &body);
    for (int i = 0; i < kSmallCount; ++i) {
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
  state.SetItemsProcessed(state.iterations() * kSmallCount);
  record(handshake_each ? "small_handshake_each" : "small_bare", state, total);
}

BENCHMARK(BM_LargeFile_BareCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LargeFile_Downloader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallMemory_BareCurl)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SmallMemory_Downloader)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SmallMemory_BareCurl)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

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
  return 0;
}
