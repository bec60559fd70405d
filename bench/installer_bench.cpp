// Installing a depot of many small files (copy, folder creation, one record per file, the
// installation record written) beside `cp -r` of the same tree, in the same run: files in folders
// of 100 and all in one folder, from 1,000 to 100,000 files, to show that the per-file cost stays
// flat.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "installer/installer.h"
#include "test_support/temp_machine_root.h"
#include "util/protobuf_utils.h"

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

void BM_InstallDepot(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  qorv::test::TempMachineRoot root;
  const auto depot = make_depot(root, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(root.drive_c("Program Files/VazuDuderUzaz"));
    stdfs::remove_all(root.drive_c("ProgramData/VazuDuderUzaz"));
    state.ResumeTiming();
    qorv::installer::installer inst(std::make_shared<no_pipeline>());
    if (!inst.install_depot(depot, {}, {}, true, nullptr)) state.SkipWithError("install failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CpR(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  make_depot(root, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string from = root.drive_c("depot/files").string();
  const std::string to = root.drive_c("copy").string();
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(to);
    state.ResumeTiming();
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("cp", "cp", "-r", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Each size runs `cp -r` and then the installer, so that the pair sees the same load.
int main(int argc, char** argv) {
  for (const int per_folder : {100, 0}) {
    for (const int count : {1000, 10000, 100000}) {
      for (const auto& [name, fn] : {std::pair{"BM_CpR", &BM_CpR}, std::pair{"BM_InstallDepot", &BM_InstallDepot}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Args({count, per_folder})
            ->ArgNames({"files", "per_folder"})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
