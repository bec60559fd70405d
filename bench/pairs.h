#pragma once
// Interleaved pairs of a benchmark against its reference: each run's wall and CPU time, and the
// counters every pair benchmark reports (medians of both sides, their ratios, the load seen).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qorv::bench {

// One run of one side: seconds of wall time and of CPU (user + system, children included).
struct Run {
  double wall = 0;
  double cpu = 0;
};

// The machine's 1-minute load.
inline double load1() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The runs of both sides and the loads seen between them.
struct Pairs {
  std::vector<Run> ours;
  std::vector<Run> reference;
  std::vector<double> loads{load1()};

  void add(const Run& o, const Run& r) {
    ours.push_back(o);
    reference.push_back(r);
    loads.push_back(load1());
  }

  // Counters "<ours>_ms", "<reference>_ms", their CPU, "wall_ratio", "cpu_ratio", "load1_min/max".
  void report(benchmark::State& state, const std::string& ours_name, const std::string& reference_name) const {
    const auto pick = [](const std::vector<Run>& runs, double Run::*field) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.*field);
      return median(v);
    };
    const double ow = pick(ours, &Run::wall), oc = pick(ours, &Run::cpu);
    const double rw = pick(reference, &Run::wall), rc = pick(reference, &Run::cpu);
    state.counters[ours_name + "_ms"] = ow * 1e3;
    state.counters[reference_name + "_ms"] = rw * 1e3;
    state.counters[ours_name + "_cpu_ms"] = oc * 1e3;
    state.counters[reference_name + "_cpu_ms"] = rc * 1e3;
    state.counters["wall_ratio"] = rw > 0 ? ow / rw : 0;
    state.counters["cpu_ratio"] = rc > 0 ? oc / rc : 0;
    state.counters["load1_min"] = *std::min_element(loads.begin(), loads.end());
    state.counters["load1_max"] = *std::max_element(loads.begin(), loads.end());
  }
};

inline double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs argv with standard input from `in` and output to `out` (both may be /dev/null); throws
// when it does not exit 0.
inline Run run_process(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
  }
  Run run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed (see " + err + ")");
  return run;
}

// The pairs a benchmark runs: QORV_BENCH_PAIRS, else 5.
inline int pair_count() {
  const char* text = std::getenv("QORV_BENCH_PAIRS");
  const int n = text ? std::atoi(text) : 5;
  return n > 0 ? n : 5;
}

}  // namespace qorv::bench
