// Platform services beside their references, in one run on a machine root of the run's own:
// the small logger's call beside the spdlog-based controller on the same message (both keeping
// it in memory, their default outputs); the synchronized file writer beside one plain
// filesystem::write_file of the same bytes; the util registry reader (open, read, close per call)
// beside RegGetValueW on a key kept open and, as the reader must, opened and closed each call; a
// later call for the data folder held (one look at its name) beside the walk from the drive down
// to it that it replaced (`strace -c -f --benchmark_filter=DataFolder` counts the calls of each);
// filesystem::remove_all of a tree of 1,000 / 10,000 / 100,000 files beside `rm -rf` of the same
// tree, as interleaved pairs whose order turns each pair, each tree synced to the disk before its
// removal (CPU per file, and `strace -c -f --benchmark_filter=RemoveTree` counts).

#include <stdlib.h>
#include <windows.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "filesystem/data_folder.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "filesystem/path.h"
#include "pairs.h"
#include "qorv_logging/controller.h"
#include "qorv_util/registry_win.h"
#include "qorv_util/synchronized_file_writer.h"
#include "utils/log.h"
#include "xlog/xlog.h"

namespace {

using Singleton = utils::object_oriented::SharedSingleton<qorv::logging::Controller>;

void BM_Xlog_Printf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state)
    xlog::xlog_printf("Untagged", 2, "qorv::bench::run", "stopping %s after %d ms (%d requests)", "plugin_installer",
                      5000, ++i);
}
BENCHMARK(BM_Xlog_Printf);
BENCHMARK(BM_Xlog_Printf)->Threads(4);

void BM_Controller_Log(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) QORV_LOG_INFO("stopping %s after %d ms (%d requests)", "plugin_installer", 5000, ++i);
}
BENCHMARK(BM_Controller_Log);
BENCHMARK(BM_Controller_Log)->Threads(4);

const std::string& content() {
  static const std::string text(4096, 'c');
  return text;
}

void BM_SyncWriter_Write(benchmark::State& state) {
  qorv::util::file::synchronized_file_writer writer("C:\\bench\\state.json");
  bool backup = false;
  for (auto _ : state) benchmark::DoNotOptimize(writer.write(content(), backup, {}));
}
BENCHMARK(BM_SyncWriter_Write);

void BM_SyncWriter_WriteWithBackup(benchmark::State& state) {
  qorv::util::file::synchronized_file_writer writer("C:\\bench\\state.json");
  bool backup = true;
  for (auto _ : state) benchmark::DoNotOptimize(writer.write(content(), backup, {}));
}
BENCHMARK(BM_SyncWriter_WriteWithBackup);

void BM_Filesystem_WriteFile(benchmark::State& state) {
  const qorv::filesystem::path path("C:\\bench\\plain.json");
  for (auto _ : state) benchmark::DoNotOptimize(qorv::filesystem::write_file(path, content()));
}
BENCHMARK(BM_Filesystem_WriteFile);

const qorv::filesystem::path kDataFolder("C:\\ProgramData\\Bench");

void BM_DataFolder_LaterCall(benchmark::State& state) {
  std::error_code ec;
  const auto held = qorv::filesystem::open_data_folder(kDataFolder, ec);
  for (auto _ : state) benchmark::DoNotOptimize(qorv::filesystem::open_data_folder(kDataFolder, ec) == held);
}
BENCHMARK(BM_DataFolder_LaterCall);

// The reference: the folder at the name found by a walk from the drive, compared with the one held
// and judged private through its descriptor, as a later call once did.
void BM_DataFolder_WalkFromTheDrive(benchmark::State& state) {
  std::error_code ec;
  const auto held = qorv::filesystem::open_data_folder(kDataFolder, ec);
  for (auto _ : state) {
    const auto parent = qorv::filesystem::open_folder_no_follow(kDataFolder.parent_path(), ec);
    const auto named = parent ? parent.open_folder(kDataFolder.filename().string(), ec) : qorv::filesystem::folder_handle();
    benchmark::DoNotOptimize(named && qorv::filesystem::same_folder(named, *held) &&
                             qorv::filesystem::is_private_folder(held->get()));
  }
}
BENCHMARK(BM_DataFolder_WalkFromTheDrive);

// A tree of `files` empty files, 100 to a folder, below `top`.
void make_tree(const std::string& top, long files) {
  for (long i = 0; i < files; ++i) {
    const std::string folder = top + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder + "/f" + std::to_string(i));
  }
}

double cpu_seconds_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return qorv::bench::seconds(usage.ru_utime) + qorv::bench::seconds(usage.ru_stime);
}

// A fresh tree, written out to the disk before the timed removal, so that no removal pays for the
// writes of the tree it is given.
void make_settled_tree(const std::string& top, long files) {
  make_tree(top, files);
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

void BM_RemoveTree(benchmark::State& state) {
  const long files = state.range(0);
  const std::string top = std::string(::getenv("QORV_MACHINE_ROOT")) + "/tree";
  for (auto _ : state) {
    qorv::bench::Pairs pairs;
    for (int i = 0; i < qorv::bench::pair_count(); ++i) {
      // The order turns each pair: neither side always runs right after the other's removal.
      qorv::bench::Run ours, reference;
      for (int side = 0; side < 2; ++side) {
        state.PauseTiming();
        make_settled_tree(top, files);
        state.ResumeTiming();
        if ((side == 0) == (i % 2 == 0)) {
          const auto start = std::chrono::steady_clock::now();
          const double cpu = cpu_seconds_self();
          qorv::filesystem::remove_all(qorv::filesystem::path(top));
          ours.cpu = cpu_seconds_self() - cpu;
          ours.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } else {
          reference = qorv::bench::run_process({"rm", "-rf", top}, "/dev/null", "/dev/null", "/dev/null");
        }
      }
      pairs.add(ours, reference);
    }
    pairs.report(state, "ours", "rm");
    state.counters["ours_cpu_us_per_file"] = qorv::bench::median([&] {
      std::vector<double> v;
      for (const auto& r : pairs.ours) v.push_back(r.cpu * 1e6 / static_cast<double>(files));
      return v;
    }());
  }
}
BENCHMARK(BM_RemoveTree)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Qorv\\Bench";

void BM_GetRegistryString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qorv::util::registry::get_registry_string(kKey, "Version"));
}
BENCHMARK(BM_GetRegistryString);

void BM_RegGetValueW_OpenKey(benchmark::State& state) {
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Bench", 0, KEY_READ, &key);
  WCHAR buffer[260];
  for (auto _ : state) {
    DWORD bytes = sizeof(buffer);
    benchmark::DoNotOptimize(RegGetValueW(key, nullptr, L"Version", RRF_RT_REG_SZ, nullptr, buffer, &bytes));
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegGetValueW_OpenKey);

// The fair reference of the util reader, which may keep no key open between calls: open, read and
// close each time, as it does.
void BM_RegGetValueW_OpenReadClose(benchmark::State& state) {
  WCHAR buffer[260];
  for (auto _ : state) {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Bench", 0, KEY_READ, &key);
    DWORD bytes = sizeof(buffer);
    benchmark::DoNotOptimize(RegGetValueW(key, nullptr, L"Version", RRF_RT_REG_SZ, nullptr, buffer, &bytes));
    RegCloseKey(key);
  }
}
BENCHMARK(BM_RegGetValueW_OpenReadClose);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char root[] = "/tmp/qorv-platform-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("QORV_MACHINE_ROOT", root, 1);
  qorv::util::registry::set_registry_string(kKey, "Version", "10.0.22631.4317", true);
  const qorv::logging::LoggingSettings settings(
      "bench", "ambitplus", qorv::logging::LoggingFlags::Console | qorv::logging::LoggingFlags::InMemory,
      std::string(root) + "/unused.log", "", {}, 2, qorv::logging::DEFAULT_LOG_PATTERN);
  Singleton::create(qorv::logging::LoggingType::Local, settings);
  benchmark::RunSpecifiedBenchmarks();
  Singleton::destroy();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
