// Wall time of one whole run of the plug-in installer utility reporting the installed add-ins
// ("/q") on a prepared machine with the fake updater service answering its status note, beside
// the wall time of starting and reaping `true`: the same process start and reap, nothing else.
// A third measure is the program's load up to `main`: given a machine root that is a plain file,
// it gives up at the first step of `main` (exit status 255) and ends.
// The machine root, its payload and the service are made once; a first run imports the publisher
// certificate, so the measured runs send only their completion note.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/build_paths.h"
#include "test_support/fake_updater_service.h"
#include "test_support/plugin_machine.h"
#include "winapi/named_pipe.h"

extern char** environ;

namespace {

// Runs a program to its end, with the environment given (this process's when null); its exit
// status, or -1.
int run_program(const std::vector<std::string>& argv, char** env = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env != nullptr ? env : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The prepared machine and the running service, shared by the benchmarks of this program.
struct world {
  world() {
    qorv::test::FakeUpdaterService::Options options;
    options.socket_path = qorv::winapi::pipe_socket_path("quorvex_tovrin_updater");
    service = std::make_unique<qorv::test::FakeUpdaterService>(options);
    if (run_program({qorv::build::pindrel, "/q"}) != 0) throw std::runtime_error("the warm-up run of pindrel /q failed");
  }
  qorv::test::PluginMachine machine;  // sets QORV_MACHINE_ROOT for the runs
  std::unique_ptr<qorv::test::FakeUpdaterService> service;
};

world& the_world() {
  static world w;
  return w;
}

void BM_pindrel_query_run(benchmark::State& state) {
  the_world();
  for (auto _ : state) {
    if (run_program({qorv::build::pindrel, "/q"}) != 0) state.SkipWithError("pindrel /q did not exit with 0");
  }
}
BENCHMARK(BM_pindrel_query_run)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The environment of this process with QORV_MACHINE_ROOT naming a plain file in the machine root.
struct unusable_root_environment {
  unusable_root_environment() {
    the_world();
    const char* root = std::getenv("QORV_MACHINE_ROOT");
    if (root == nullptr) throw std::runtime_error("no machine root");
    const std::string file = std::string(root) + "/not-a-folder";
    std::ofstream(file) << "a file where the utility expects its machine root\n";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QORV_MACHINE_ROOT=", 18) != 0) texts.emplace_back(*e);
    }
    texts.push_back("QORV_MACHINE_ROOT=" + file);
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

void BM_pindrel_load_to_main(benchmark::State& state) {
  static unusable_root_environment env;
  for (auto _ : state) {
    if (run_program({qorv::build::pindrel, "/q"}, env.pointers.data()) != 255)
      state.SkipWithError("pindrel did not give up on the unusable root with 255");
  }
}
BENCHMARK(BM_pindrel_load_to_main)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_true_run(benchmark::State& state) {
  for (auto _ : state) {
    if (run_program({"true"}) != 0) state.SkipWithError("true did not exit with 0");
  }
}
BENCHMARK(BM_true_run)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
