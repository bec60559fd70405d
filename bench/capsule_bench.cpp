// Unpacking what the pipeline downloads, each beside its reference in the same run:
//   delta apply of a 64 MiB target: qorv_delta_apply vs `xdelta3 -d -s` (whole processes);
//   xz_decompress_file vs `xz -dc`;
//   unpacking a keyed xz single-file capsule vs `openssl enc -d -aes-128-ctr | xz -dc` over the
//   same bytes (GCM without its tag is CTR mode from the block that follows J0).
// Memory ("peak_rss_kib"): a program's peak resident set as /usr/bin/time reports it; for our
// in-process runs, made in a forked child, the growth of the child's peak resident set over what
// it had at the start (the bench's own pages are not counted).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/capsule/iceberg_unpacker.h"
#include "pipeline/capsule/xz_decompression.h"
#include "test_support/build_paths.h"
#include "test_support/pipeline/fake_key_storage.h"
#include "pipeline/pipeline_read_only_storage.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

// The content key of the keyed capsule, as the writer takes it and the unpacker reads it back.
const std::string kBenchKeyName = "bench-key";
const std::string kBenchKey = "MDEyMzQ1Njc4OWFiY2RlZg==";  // base64 of 16 bytes

qorv::protocol::updates::Key bench_key() {
  qorv::protocol::updates::Key k;
  k.set_name(kBenchKeyName);
  k.set_version(1);
  k.set_key(kBenchKey);
  return k;
}

}  // namespace

extern char** environ;

namespace {

namespace fs = std::filesystem;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// User and system time of a waited-for child, with the children it waited for (time's own program).
double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The file /usr/bin/time reports into, removed when the program ends.
struct time_report {
  const std::string path = (fs::temp_directory_path() / ("capsule_bench_rss_" + std::to_string(getpid()))).string();
  ~time_report() { std::remove(path.c_str()); }
};

// Runs a program under /usr/bin/time (stdout to `out_path` when given); returns its peak RSS in KiB.
long run_process(std::vector<std::string> argv, const std::string& out_path = {}, double* cpu_s = nullptr) {
  static const time_report report_file;
  const std::string& report = report_file.path;
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out_path.empty()) posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[5] + " failed");
  if (cpu_s != nullptr) *cpu_s += cpu_seconds(usage);
  std::ifstream in(report);
  long kib = 0;
  in >> kib;
  return kib;
}

// Runs `work` in a forked child; returns how far the child's peak RSS grew, in KiB.
long run_forked(const std::function<void()>& work, double* cpu_s = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    try {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      const long start = status_kib("VmRSS:");
      work();
      const long grown = status_kib("VmHWM:") - start;
      if (write(fds[1], &grown, sizeof grown) != sizeof grown) _exit(2);
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  close(fds[1]);
  long grown = 0;
  const bool got = read(fds[0], &grown, sizeof grown) == sizeof grown;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("forked run failed");
  if (cpu_s != nullptr) *cpu_s += cpu_seconds(usage);
  return grown;
}

std::string text_like(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    s += "entry " + std::to_string(rng() % 100000) + " value " + std::to_string(rng()) + ";\n";
    if (rng() % 8 == 0)
      for (int i = 0; i < 24; ++i) s += static_cast<char>(rng() & 0xFF);
  }
  s.resize(n);
  return s;
}

void write(const fs::path& p, const std::string& data) { qorv::test::write_file(p.string(), data); }

// Files shared by the benchmarks, made once.
struct fixture {
  qorv::test::TempDir dir;
  fs::path source, target, delta, xz, capsule, capsule_block;
  std::string ctr_key_hex, ctr_iv_hex;

  fixture() {
    const std::size_t size = 64u << 20;
    // The new build shares most of the old one, moved around, with edits.
    const std::string old_build = text_like(size, 1);
    std::string new_build;
    new_build.reserve(size + (1 << 20));
    std::mt19937 rng(2);
    for (std::size_t at = 0; at < old_build.size(); at += 1 << 20) {
      new_build += old_build.substr((at + (7u << 20)) % old_build.size(), (1 << 20) - 4096);
      new_build += text_like(4096, static_cast<std::uint32_t>(rng()));
    }
    new_build.resize(size);
    source = dir.path() / "old.capsule";
    target = dir.path() / "new.capsule";
    delta = dir.path() / "new.delta";
    write(source, old_build);
    write(target, new_build);
    run_process({"xdelta3", "-e", "-f", "-s", source.string(), target.string(), delta.string()});

    xz = dir.path() / "new.capsule.xz";
    run_process({"xz", "-c", "-3", target.string()}, xz.string());

    // A keyed xz single-file capsule of the same content, and its data block alone.
    capsule = dir.path() / "file.capsule";
    const std::string recipe = R"({"kind":"single","out":")" + capsule.string() +
                             R"(","key":{"name":")" + kBenchKeyName + R"(","key":")" + kBenchKey +
                             R"("},"file_sha":"pw","compression":"xz","xz_preset":1,"data_path":")" +
                             target.string() + R"("})";
    auto r = qorv::test::run_command(
        {"python3", std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"}, recipe);
    if (r.exit_code != 0) throw std::runtime_error("capsule writer failed");
    const std::string bytes = qorv::test::read_file(capsule.string());
    const std::uint32_t header = static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8 |
                                 static_cast<unsigned char>(bytes[6]) << 16 |
                                 static_cast<unsigned char>(bytes[7]) << 24;
    capsule_block = dir.path() / "file.block";
    write(capsule_block, bytes.substr(8 + header + 4));
    // The CTR start block of GCM for this IV: decrypt the first keystream block with the key.
    r = qorv::test::run_command(
        {"python3", "-c",
         "import hashlib\n"
         "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
         "key = b'0123456789abcdef'\n"
         "iv = hashlib.pbkdf2_hmac('sha512', b'pw', b'bench-key', 1000, 32)\n"
         "ks = AESGCM(key).encrypt(iv, bytes(16), None)[:16]\n"
         "d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()\n"
         "print(key.hex(), (d.update(ks) + d.finalize()).hex())\n"});
    if (r.exit_code != 0) throw std::runtime_error("counter block failed");
    ctr_key_hex = r.out.substr(0, 32);
    ctr_iv_hex = r.out.substr(33, 32);
  }
};

fixture& files() {
  static fixture f;
  return f;
}

void report(benchmark::State& state, long peak) {
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}

void BM_DeltaApply_Ours(benchmark::State& state) {
  auto& f = files();
  long peak = 0;
  for (auto _ : state)
    peak = run_process({qorv::build::delta_apply, f.source.string(), f.delta.string(), (f.dir.path() / "out1").string()});
  if (qorv::test::read_file((f.dir.path() / "out1").string()) != qorv::test::read_file(f.target.string()))
    state.SkipWithError("wrong output");
  report(state, peak);
}
BENCHMARK(BM_DeltaApply_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DeltaApply_Xdelta3(benchmark::State& state) {
  auto& f = files();
  long peak = 0;
  for (auto _ : state)
    peak = run_process({"xdelta3", "-d", "-f", "-s", f.source.string(), f.delta.string(), (f.dir.path() / "out2").string()});
  report(state, peak);
}
BENCHMARK(BM_DeltaApply_Xdelta3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Xz_Ours(benchmark::State& state) {
  auto& f = files();
  long peak = 0;
  for (auto _ : state)
    peak = run_forked([&] { qorv::pipeline::xz_decompress_file(f.xz.string(), (f.dir.path() / "out3").string()); });
  if (qorv::test::read_file((f.dir.path() / "out3").string()) != qorv::test::read_file(f.target.string()))
    state.SkipWithError("wrong output");
  report(state, peak);
}
BENCHMARK(BM_Xz_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Xz_XzDc(benchmark::State& state) {
  auto& f = files();
  long peak = 0;
  for (auto _ : state) peak = run_process({"xz", "-dc", f.xz.string()}, (f.dir.path() / "out4").string());
  report(state, peak);
}
BENCHMARK(BM_Xz_XzDc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Ours and `xz -dc` in turns within each iteration, so a change of load between two blocks of runs
// does not pass for a difference between the decoders; CPU (user + system) of each child, which
// moves less with the load than wall time does.
void BM_Xz_OursBesideXzDcInTurns(benchmark::State& state) {
  auto& f = files();
  const std::string ours_out = (f.dir.path() / "out7").string();
  const std::string xz_out = (f.dir.path() / "out8").string();
  double ours_cpu = 0;
  double xz_cpu = 0;
  for (auto _ : state) {
    run_forked([&] { qorv::pipeline::xz_decompress_file(f.xz.string(), ours_out); }, &ours_cpu);
    run_process({"xz", "-dc", f.xz.string()}, xz_out, &xz_cpu);
  }
  if (qorv::test::read_file(ours_out) != qorv::test::read_file(f.target.string())) state.SkipWithError("wrong output");
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms"] = ours_cpu * 1e3 / n;
  state.counters["xz_dc_cpu_ms"] = xz_cpu * 1e3 / n;
  state.counters["cpu_ratio"] = xz_cpu > 0 ? ours_cpu / xz_cpu : 0;
}
BENCHMARK(BM_Xz_OursBesideXzDcInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);


void BM_Capsule_Ours(benchmark::State& state) {
  auto& f = files();
  long peak = 0;
  for (auto _ : state)
    peak = run_forked([&] {
      std::ofstream out(f.dir.path() / "out5", std::ios::binary);
      auto keys = std::make_shared<qorv::pipeline::fake_key_storage>();
      keys->keys[kBenchKeyName] = bench_key();
      qorv::pipeline::iceberg_unpacker(f.capsule.string(), keys).unpack_file(out);
    });
  if (qorv::test::read_file((f.dir.path() / "out5").string()) != qorv::test::read_file(f.target.string()))
    state.SkipWithError("wrong output");
  report(state, peak);
}
BENCHMARK(BM_Capsule_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Capsule_OpensslXz(benchmark::State& state) {
  auto& f = files();
  long peak = 0;
  const std::string out = (f.dir.path() / "out6").string();
  const std::string chain = "openssl enc -d -aes-128-ctr -K " + f.ctr_key_hex + " -iv " + f.ctr_iv_hex + " -in '" +
                            f.capsule_block.string() + "' | xz -dc > '" + out + "'";
  for (auto _ : state) peak = run_process({"sh", "-c", chain});
  if (qorv::test::read_file(out) != qorv::test::read_file(f.target.string())) state.SkipWithError("wrong output");
  report(state, peak);
}
BENCHMARK(BM_Capsule_OpensslXz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
