// Installing a depot of many small files (copy, folder creation, one record per file, the
// installation record written) beside `cp -r` of the same tree, as interleaved pairs on the same
// tree: files in folders of 100 and all in one folder, from 1,000 to 100,000 files (30,000 between, for the growth exponent), to show that
// the per-file cost stays flat. Each run starts with the other side's output removed and the file
// system synced, so that neither side pays for what ran before it. QORV_BENCH_PAIRS sets the pairs
// (default 5); QORV_BENCH_OUTPUTS_ASIDE=1 moves each earlier output aside instead, removing them
// all after the pairs.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "pairs.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/protobuf_utils.h"

namespace {

namespace stdfs = std::filesystem;

class no_pipeline : public qorv::installer::depository_source {
 public:
  qorv::protocol::updates::Depository get_current_depository() override { return {}; }
  bool check_region_valid(const std::string&, const qorv::protocol::updates::RegionCondition&) override { return false; }
};

// A depot in C:\depot with `count` files of 64 bytes in folders of `per_folder` (0: one folder).
qorv::protocol::updates::Depot make_depot(const qorv::test::TempMachineRoot& root, int count, int per_folder) {
  const stdfs::path folder = root.drive_c("depot");
  for (int i = 0; i < count; ++i) {
    const stdfs::path file = folder / "files" / ("d" + std::to_string(per_folder == 0 ? 0 : i / per_folder)) / ("f" + std::to_string(i) + ".bin");
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(64, static_cast<char>('a' + i % 26));
  }
  qorv::protocol::manifest::Manifest manifest;
  auto* entry = manifest.mutable_installer()->add_files();
  entry->set_source("files");
  entry->set_destination("{backend_root}\\bench");
  std::ofstream(folder / "manifest.json") << qorv::util::protobuf::to_string(manifest, false, false);
  qorv::protocol::updates::Depot depot;
  depot.set_name("bench");
  depot.set_state(qorv::protocol::updates::Depot::PRESENT);
  depot.set_local_folder("C:\\depot");
  depot.add_files("manifest.json");
  return depot;
}

using qorv::bench::Run;

using qorv::bench::seconds;

// Before each timed run: what the file system still has to write for earlier runs (their trees of
// up to 100,000 files) is written now, not during the run.
void settle(const stdfs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

// The outputs of earlier runs, removed before the next run of their side, or moved aside until the
// pairs are over. On a file system without a journal, ext4 passes over every inode freed in the
// last minute (though not in the current second) when it allocates one, reading each: a tree
// removed just before a run makes that run pay for its inodes, as many as its removal took seconds
// over (a tree whose blocks were written out is removed with a discard of each, one still in the
// page cache within the second), which the order of the runs decides. Moved aside, no inode is freed
// while the pairs run, and each run's tree grows the kernel's caches instead.
class earlier_outputs {
 public:
  explicit earlier_outputs(const qorv::test::TempMachineRoot& root)
      : aside_(root.path() / "aside"), remove_(std::getenv("QORV_BENCH_OUTPUTS_ASIDE") == nullptr) {
    stdfs::create_directories(aside_);
  }
  ~earlier_outputs() {
    std::error_code ec;
    stdfs::remove_all(aside_, ec);
  }
  void clear(const stdfs::path& output) {
    if (!stdfs::exists(stdfs::symlink_status(output))) return;
    if (remove_) {
      stdfs::remove_all(output);
    } else {
      stdfs::rename(output, aside_ / std::to_string(moved_++));
    }
  }

 private:
  const stdfs::path aside_;
  const bool remove_;
  int moved_ = 0;
};

// `user` gets the run's user CPU alone: what the installer's own code spends, beside the kernel's
// work that `cp -r` shares.
Run install_once(const qorv::test::TempMachineRoot& root, const qorv::protocol::updates::Depot& depot,
                 earlier_outputs& earlier, double* user = nullptr) {
  earlier.clear(root.drive_c("Program Files/VazuDuderUzaz"));
  earlier.clear(root.drive_c("ProgramData/VazuDuderUzaz"));
  settle(root.path());
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  qorv::installer::installer inst(std::make_shared<no_pipeline>());
  if (!inst.install_depot(depot, {}, {}, true, nullptr)) throw std::runtime_error("install failed");
  Run run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::getrusage(RUSAGE_SELF, &after);
  run.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  if (user != nullptr) *user = seconds(after.ru_utime) - seconds(before.ru_utime);
  return run;
}

Run cp_once(const qorv::test::TempMachineRoot& root, earlier_outputs& earlier) {
  const std::string from = root.drive_c("depot/files").string();
  const std::string to = root.drive_c("copy").string();
  earlier.clear(to);
  settle(root.path());
  return qorv::bench::run_process({"cp", "-r", from, to}, "/dev/null", "/dev/null", "/dev/null");
}

// Interleaved pairs on one tree: cp -r, install, install, cp -r, ... (the order turns each pair, so
// that neither side always runs right after the other's work), after one untimed run of each.
// Reported: the medians of each side (wall and CPU), their ratios, the 1-minute load seen.
void BM_InstallDepotVsCpR(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  qorv::test::TempMachineRoot root;
  const auto depot = make_depot(root, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    qorv::bench::Pairs pairs;
    std::vector<double> ours_user;
    try {
      earlier_outputs earlier(root);
      install_once(root, depot, earlier);
      cp_once(root, earlier);
      for (int i = 0; i < qorv::bench::pair_count(); ++i) {
        Run ours, cp;
        double user = 0;
        if (i % 2 == 0) {
          cp = cp_once(root, earlier);
          ours = install_once(root, depot, earlier, &user);
        } else {
          ours = install_once(root, depot, earlier, &user);
          cp = cp_once(root, earlier);
        }
        pairs.add(ours, cp);
        ours_user.push_back(user);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    pairs.report(state, "ours", "cp");
    // CPU per file of each side, in microseconds: flat from 1,000 to 100,000 files when nothing
    // grows with the tree.
    const double files = static_cast<double>(state.range(0));
    state.counters["ours_cpu_us_per_file"] = state.counters["ours_cpu_ms"].value * 1e3 / files;
    state.counters["cp_cpu_us_per_file"] = state.counters["cp_cpu_ms"].value * 1e3 / files;
    state.counters["ours_user_us_per_file"] = qorv::bench::median(ours_user) * 1e6 / files;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Each shape and size is one benchmark of its own pairs; its tree is made for it and removed after.
int main(int argc, char** argv) {
  for (const int per_folder : {100, 0}) {
    for (const int count : {1000, 10000, 30000, 100000}) {
      benchmark::RegisterBenchmark("BM_InstallDepotVsCpR", BM_InstallDepotVsCpR)
          ->Args({count, per_folder})
          ->ArgNames({"files", "per_folder"})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
