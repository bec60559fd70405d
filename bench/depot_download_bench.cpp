// The depot job's check of a downloaded 256 MiB capsule in the depot temporaries (its MAC, streamed,
// then the hand-over to the pipeline) beside sha256sum of the same file, in the same run. Peak memory of this process is
// reported as the counter peak_rss_mib.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "filesystem/data_folder.h"
#include "filesystem/native_path.h"
#include "pipeline/download/depot_download_job.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::pipeline::depot_sink;

// Takes a depot and forgets it; counts what reached it.
class Pipeline : public depot_sink {
 public:
  void set_unpacking() override {}
  void on_depot_downloaded(const DownloadContext&, const qorv::pipeline::depot_temporary_file&) override { ++handed_over; }
  void remove_from_cache(const std::string&) override {}
  void set_error(std::int32_t, const std::string&) override { ++errors; }
  void set_progress(std::int32_t, float, float, std::uint64_t, std::uint64_t) override {}
  void set_retry_countdown(std::int32_t, std::uint32_t) override {}
  bool set_depot_state(const DownloadContext&, DepotState, DepotState) override { return true; }
  std::shared_ptr<qorv::pipeline::ireporting_handler> get_reporting_handler() override { return nullptr; }
  // Both counters add up over all iterations of a run, because the benchmark hands the same object
  // to each job it makes.
  int handed_over = 0;
  int errors = 0;
};

// The members depend on their order: `file` is built from `root`, and `root`, declared first, is
// destroyed last, after `temporaries`.
struct Capsule {
  qorv::test::TempMachineRoot root;
  std::filesystem::path file = root.path() / "depot.capsule";
  std::string mac;

  Capsule() {
    std::ofstream out(file, std::ios::binary);
    // A fixed seed gives the same bytes in every run, so timings compare like with like.
    std::mt19937_64 random(11);
    std::string chunk(1 << 20, '\0');
    for (int mib = 0; mib < 256; ++mib) {
      // The chunk size is a multiple of 8, so 131072 draws fill 1 MiB exactly and `replace` never
      // changes its length.
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const auto v = random();
        chunk.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // Buffered bytes must reach the file before sha256sum reads it, or the digest would cover a
    // shorter file.
    out.close();
    // sha256sum prints the digest before the file name; 32 bytes in hex are the first 64
    // characters.
    mac = qorv::test::run_command({"sha256sum", file.string()}).out.substr(0, 64);
    std::filesystem::create_directories(root.path() / "data");
    std::error_code ec;
    const qorv::filesystem::path data((root.path() / "data").string());
    temporaries = qorv::pipeline::depot_temporaries::open(qorv::filesystem::open_data_folder(data, ec), data, ec);
  }
  std::shared_ptr<const qorv::pipeline::depot_temporaries> temporaries;
};

// Built on the first call, which both benchmarks make before their timed loops, so writing 256 MiB
// is not measured.
Capsule& capsule() {
  static Capsule instance;
  return instance;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark of the whole process, so it includes the
// setup, which holds only 1 MiB of the capsule at a time.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DepotJobMacCheck256MiB(benchmark::State& state) {
  auto& c = capsule();
  auto pipeline = std::make_shared<Pipeline>();
  for (auto _ : state) {
    auto job = std::make_shared<qorv::pipeline::depot_download_job>(pipeline);
    qorv::protocol::updates::Depot_DownloadContext context;
    context.set_depot_name("bench");
    context.set_mac(c.mac);
    context.set_size(256ull << 20);
    job->set_download_context(context);
    // The capsule is the job's download in the temporaries for the hand-over, then put back.
    job->set_temporaries(c.temporaries);
    const std::string download = qorv::filesystem::native_path(qorv::filesystem::path(job->getFilePath()));
    // A rename moves no data, so it adds little to the measured time; it throws if the two paths
    // are on different filesystems.
    std::filesystem::rename(c.file, download);
    job->onDownloadCompleted(200);
    // The next iteration and the sha256sum benchmark expect the capsule under its first name.
    std::filesystem::rename(download, c.file);
  }
  // Five iterations must give five hand-overs and no errors; otherwise the time would be that of a
  // rejected depot.
  if (pipeline->errors != 0 || pipeline->handed_over != static_cast<int>(state.iterations()))
    state.SkipWithError("the depot was not handed over");
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_DepotJobMacCheck256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum256MiB(benchmark::State& state) {
  auto& c = capsule();
  for (auto _ : state) {
    auto result = qorv::test::run_command({"sha256sum", c.file.string()});
    if (result.exit_code != 0)
      state.SkipWithError("sha256sum failed");
  }
}
// The hashing runs in a child process, so wall time is what makes the two results comparable.
BENCHMARK(BM_Sha256sum256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
