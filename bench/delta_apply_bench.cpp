// Whole-process delta application: qorv_delta_apply against `xdelta3 -d` on the same deltas, run
// interleaved: medians of the wall times and of the CPU times (user + system), and the peak resident
// set of each program.
//   delta_apply_bench [--sizes 1,16,64,256] [--runs 5] [--large-runs 3]
//                     [--kinds edits,text,moves,scatter] [--levels 0,9] [--bound-mib 160]
//                     [--source-window size|default] [--source-stream yes] [--ours PATH]
// Inputs are made in a temporary folder: "edits" random data with an edit every few hundred KiB,
// "text" text-like data with the same edits, "moves" a target of 4-64 KiB blocks taken from all
// over the source, "scatter" the same with pieces of 32-512 bytes. Deltas by `xdelta3 -e -<level>`
// with a source window as large as the source (-B), so that copies may reach anywhere, and
// `xdelta3 -d` gets the same -B; with --source-window default neither gets -B (xdelta3's own
// 64 MiB). Sizes of 256 MiB and up run --large-runs times. Inputs are synced to disk, each run
// writes a new output after the earlier one is removed and the disk synced, each pair gets one
// uncounted run first, and the order within a pair alternates. Each output is compared with
// the target (a wrong one: exit status 1). Ours runs with its private memory limited to --bound-mib
// (RLIMIT_DATA), so that its own memory past the bound fails the benchmark; its peak resident set,
// printed, also counts the pages of the source file it maps, which are the page cache's and
// reclaimable. With --source-stream yes ours reads the source as a stream it cannot map, as the
// pipeline hands over its cached depot: its peak is then its own memory alone. --ours runs another
// build of qorv_delta_apply in its place (an earlier one, to show a change against the same
// reference).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/build_paths.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace fs = std::filesystem;

struct run_result {
  double ms = 0;      // wall time
  double cpu_ms = 0;  // user + system time
  long peak_kib = 0;
};

// Runs argv; its wall time and peak resident set. Throws when it fails. A `data_limit_mib` above
// zero bounds the program's private writable memory (RLIMIT_DATA: heap and anonymous mappings, not
// the read-only mapping of a file), so that an allocation past it fails the run.
run_result run(const std::vector<std::string>& argv, long data_limit_mib = 0) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (data_limit_mib > 0) {
      const rlimit limit{static_cast<rlim_t>(data_limit_mib) << 20, static_cast<rlim_t>(data_limit_mib) << 20};
      if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(126);
    }
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + t.tv_usec / 1000.0; };
  return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime),
          usage.ru_maxrss};
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0)
      return false;
  }
  return true;
}

std::string noise(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  for (std::size_t i = n / 8 * 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

std::string text_data(std::size_t n, std::mt19937_64& rng) {
  static const char* const words[] = {"value", "entry", "device", "profile", "button", "setting", "=", ";",
                                      "true", "false", "name", "id", "{", "}", "\n", "  "};
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) {
    const std::uint64_t r = rng();
    s += words[r % 16];
    s += ' ';
    if (r % 5 == 0) s += std::to_string(r >> 40);
  }
  s.resize(n);
  return s;
}

// The source with an edit every 64-512 KiB: a replaced, an inserted and a dropped stretch.
std::string edited(const std::string& source, std::mt19937_64& rng) {
  std::string t;
  t.reserve(source.size() + source.size() / 1000);
  std::size_t at = 0;
  while (at < source.size()) {
    const std::size_t keep = std::min(source.size() - at, static_cast<std::size_t>(65536 + rng() % 458752));
    t.append(source, at, keep);
    at += keep;
    t += noise(64 + rng() % 200, rng);
    at += std::min(source.size() - at, static_cast<std::size_t>(rng() % 300));
  }
  return t;
}

// Pieces of `shortest` up to `longest` bytes from anywhere in the source, each followed by a small
// edit, as long as the source.
std::string moved(const std::string& source, std::size_t shortest, std::size_t longest, std::mt19937_64& rng) {
  std::string t;
  t.reserve(source.size() + longest);
  while (t.size() < source.size()) {
    const std::size_t len = std::min(source.size(), shortest + static_cast<std::size_t>(rng() % (longest - shortest)));
    t.append(source, rng() % (source.size() - len + 1), len);
    t += noise(16, rng);
  }
  t.resize(source.size());
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

int bench(int argc, char** argv) {
  std::vector<std::string> sizes{"1", "16", "64", "256"}, kinds{"edits", "text", "moves", "scatter"}, levels{"0", "9"};
  int runs = 5, large_runs = 3;
  long bound_mib = 160;
  bool whole_source_window = true;
  bool source_stream = false;
  std::string ours_program = qorv::build::delta_apply;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--sizes") sizes = split(value);
    else if (flag == "--kinds") kinds = split(value);
    else if (flag == "--levels") levels = split(value);
    else if (flag == "--runs") runs = std::stoi(value);
    else if (flag == "--large-runs") large_runs = std::stoi(value);
    else if (flag == "--bound-mib") bound_mib = std::stol(value);
    else if (flag == "--source-window") whole_source_window = value == "size";
    else if (flag == "--source-stream") source_stream = value == "yes";
    else if (flag == "--ours") ours_program = value;
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  qorv::test::TempDir dir;
  const fs::path source = dir.path() / "source", target = dir.path() / "target", delta = dir.path() / "delta",
                 ours = dir.path() / "ours", theirs = dir.path() / "theirs";
  bool ok = true;
  std::printf("load average at start %.1f\n", load_average());
  std::printf("ours: %s\n", ours_program.c_str());
  std::printf("%-6s %5s %5s %10s %11s %11s %6s %11s %11s %6s %9s %9s\n", "kind", "MiB", "level", "delta KiB",
              "xdelta3 ms", "ours ms", "ratio", "xd3 cpu ms", "ours cpu ms", "ratio", "ours MiB", "xd3 MiB");
  for (const auto& size_text : sizes) {
    const std::size_t size = std::stoul(size_text) << 20;
    const int n = size >= (256u << 20) ? large_runs : runs;
    for (const auto& kind : kinds) {
      std::mt19937_64 rng(size + kind.size());
      {
        const std::string s = kind == "text" ? text_data(size, rng) : noise(size, rng);
        write_file(source, s);
        write_file(target, kind == "moves"     ? moved(s, 4096, 65536, rng)
                           : kind == "scatter" ? moved(s, 32, 512, rng)
                                               : edited(s, rng));
      }
      std::vector<std::string> window;
      if (whole_source_window) window = {"-B", std::to_string(std::max<std::size_t>(size, 1 << 19))};
      for (const auto& level : levels) {
        std::vector<std::string> encode{"xdelta3", "-e", "-f", "-" + level};
        encode.insert(encode.end(), window.begin(), window.end());
        encode.insert(encode.end(), {"-s", source.string(), target.string(), delta.string()});
        run(encode);
        // Freshly written inputs are still being written back; neither program should pay for it.
        sync();
        std::vector<double> mine, ref, mine_cpu, ref_cpu;
        long mine_peak = 0, ref_peak = 0;
        // Each run writes a new file with no earlier output to cut short or write back: removing
        // 256 MiB of a file still being written back cost either program up to a second.
        const auto fresh = [](const fs::path& output) {
          fs::remove(output);
          sync();
        };
        for (int r = -1; r < n; ++r) {  // run -1 warms the page cache for both and is not counted
          auto ours_run = [&] {
            fresh(ours);
            run_result res;
            try {
              std::vector<std::string> apply{ours_program};
              if (source_stream) apply.push_back("--stream");
              apply.insert(apply.end(), {source.string(), delta.string(), ours.string()});
              res = run(apply, bound_mib);
            } catch (const std::runtime_error&) {
              throw std::runtime_error("qorv_delta_apply failed within a data limit of " +
                                       std::to_string(bound_mib) + " MiB (run it alone to see its error)");
            }
            mine.push_back(res.ms);
            mine_cpu.push_back(res.cpu_ms);
            mine_peak = std::max(mine_peak, res.peak_kib);
          };
          auto their_run = [&] {
            fresh(theirs);
            std::vector<std::string> decode{"xdelta3", "-d", "-f"};
            decode.insert(decode.end(), window.begin(), window.end());
            decode.insert(decode.end(), {"-s", source.string(), delta.string(), theirs.string()});
            const auto res = run(decode);
            ref.push_back(res.ms);
            ref_cpu.push_back(res.cpu_ms);
            ref_peak = std::max(ref_peak, res.peak_kib);
          };
          if (r % 2) ours_run(), their_run();
          else their_run(), ours_run();
          if (r < 0) mine.clear(), ref.clear(), mine_cpu.clear(), ref_cpu.clear();
        }
        const bool exact = same_file(ours, target) && same_file(theirs, target);
        ok = ok && exact;
        std::printf("%-6s %5s %5s %10llu %11.1f %11.1f %6.2f %11.1f %11.1f %6.2f %9.1f %9.1f%s\n", kind.c_str(),
                    size_text.c_str(), level.c_str(), static_cast<unsigned long long>(fs::file_size(delta) >> 10),
                    median(ref), median(mine), median(mine) / median(ref), median(ref_cpu), median(mine_cpu),
                    median(mine_cpu) / median(ref_cpu), mine_peak / 1024.0, ref_peak / 1024.0,
                    exact ? "" : "  WRONG OUTPUT");
        std::fflush(stdout);
      }
    }
  }
  std::printf("load average at end %.1f\n", load_average());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delta_apply_bench: %s\n", e.what());
    return 1;
  }
}
