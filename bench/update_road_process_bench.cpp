// The update road as the user waits for it, whole processes from start to exit: `qorv_update_host`
// started on a machine root, check now, download, install, exit, against the HTTPS test server
// on 127.0.0.1; beside a chain of the programs that do the same work in the same order:
//   curl (the access group's and the update's documents, then the depot, trusting what the host
//   trusts on this road: the test CA alone, `--cacert` with it and `--capath` an empty folder, so
//   that no system authority is read; the host's own look-up of the system's by subject finds the
//   test CA first and reads none either), xz -dc or xdelta3 -d (the capsule),
//   openssl dgst (the capsule's digest and signature), cp (the depot's payload into the depot
//   folder, then into the product folder).
// Two cases at 16, 64 and 256 MiB: a first installation of the depot (fetched as ".xz"), and the
// update of the installed depot to its next build by delta (256 KiB changed). Each size's site
// (both builds, the delta) is made once and kept for both cases; with QORV_ROAD_SITES=<folder> it is
// kept there (<folder>/<size>MiB) for later runs too, since making a 256 MiB site (two capsules,
// `xz -6` of each, the delta) takes minutes: a run takes a size's folder as it is once its
// site2.json is there, which is written last.
//
// Pairs are interleaved (host, chain, chain, host, ...) so that both sides of a pair see the same
// load; each run starts from a state of its own (a fresh machine root for the host, an emptied
// folder for the chain). Wall time is from spawn to exit; CPU is user + system of the process and
// every child it waited for (wait4's rusage). Reported: medians of each side, their ratios and the
// 1-minute load before and after. wait4's peak resident set would not tell the host's: a process
// this one spawns starts in this one's memory (posix_spawn shares it until the exec) and keeps its
// high-water mark; QORV_ROAD_HOST_WRAP with a script that samples /proc/<pid>/status does. QORV_BENCH_PAIRS sets the pairs per case (default 5).
// To see where the host waits: QORV_ROAD_HOST_LOG=<file> keeps the host's log (timestamped lines),
// QORV_ROAD_HOST_WRAP="strace -f -T -tt -o <file>" (or "perf trace ...") runs the timed host under
// a tracer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pairs.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"


namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

const std::string kUpdatePath = "/pipeline/v2/update/ambitplus4/win/public";
const std::string kGroup = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
constexpr std::size_t kChangedBytes = 256u << 10;

using qorv::bench::Run;
using qorv::bench::run_process;

// Text-like bytes: xz shrinks them to about a half, as it does real payloads.
std::string payload(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + random() % 26);
  return bytes;
}

void write(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

// The server, the published builds and the files both sides work on; made once per case.
class Road {
 public:
  // A "core" depot of `bytes` in one payload file (app/payload.bin, installed into the product
  // folder by its manifest), and its build 2 (1 block changed) offered as a delta from 1.
  explicit Road(std::size_t bytes) : work_(site_folder(bytes)) {
    ::setenv("QORV_BRAND_ENDPOINT", "http://127.0.0.1:9/brand", 1);  // answers the default brand at once
    stdfs::create_directories(no_authorities());
    const auto made1 = work_ / "site1.json";
    const auto made2 = work_ / "site2.json";
    if (stdfs::exists(made1) && stdfs::exists(made2)) {
      site1_ = json::parse(qorv::test::read_file(made1.string()));
      site2_ = json::parse(qorv::test::read_file(made2.string()));
      return;
    }
    stdfs::create_directories(work_ / "files");
    std::string bytes1 = payload(bytes, 7);
    write(work_ / "files" / "payload1.bin", bytes1);
    bytes1.replace(bytes / 3, kChangedBytes, payload(kChangedBytes, 8));
    write(work_ / "files" / "payload2.bin", bytes1);
    const json manifest = {{"installer",
                            {{"product", {{"guid", "{road-core}"}, {"name", "Road Core"}}},
                             {"files", json::array({{{"source", "app"}, {"destination", "{backend_root}"}}})}}}};
    const auto files = [&](int build) {
      return json::array({{{"name", "manifest.json"}, {"mode", 420}, {"data_path", write_manifest(manifest)}},
                          {{"name", "app/payload.bin"},
                           {"mode", 420},
                           {"data_path", (work_ / "files" / ("payload" + std::to_string(build) + ".bin")).string()}}});
    };
    site1_ = qorv::test::make_update_site(recipe(1, {{"name", "core"}, {"files", files(1)}, {"details_extra", {{"required", true}}}}));
    site2_ = qorv::test::make_update_site(recipe(
        2, {{"name", "core"}, {"files", files(2)}, {"old_files", files(1)}, {"details_extra", {{"required", true}}}}));
    write(work_ / "signer1.pub", site1_["public_key"].get<std::string>());
    write(work_ / "signer2.pub", site2_["public_key"].get<std::string>());
    // Whole or not at all: the second is what a later run looks for.
    write(made1, site1_.dump());
    write(work_ / "site2.json.partial", site2_.dump());
    stdfs::rename(work_ / "site2.json.partial", made2);
  }

  // The host's road on a machine root of its own; build 1 installed first (not timed) for a delta.
  Run host_run(bool delta) {
    qorv::test::TempMachineRoot root;
    server_.trust_in(root.path());
    const auto features = root.drive_c("ProgramData/VazuDuderUzaz/features_cache.json");
    qorv::test::write_file(features.string(), R"({"featureFlags": ["xdelta_enabled"]})");
    stdfs::permissions(features, stdfs::perms(0644));
    if (delta) {
      serve(site1_, root);
      host(root, false);
      serve(site2_, root);
    } else {
      serve(site1_, root);
    }
    const Run run = host(root, true);
    const auto installed = root.drive_c("Program Files/VazuDuderUzaz/app/payload.bin");
    const auto expected = work_ / "files" / (delta ? "payload2.bin" : "payload1.bin");
    if (!stdfs::exists(installed) || stdfs::file_size(installed) != stdfs::file_size(expected))
      throw std::runtime_error("the host did not install the payload");
    return run;
  }

  // The chain over the same site, into an emptied folder.
  Run chain_run(bool delta) {
    const json& site = delta ? site2_ : site1_;
    server_.set_routes(site["routes"]);
    const auto out = work_ / "chain";
    stdfs::remove_all(out);
    stdfs::create_directories(out / "depot");
    stdfs::create_directories(out / "product");
    const json& depot = site["depots"]["core"];
    const auto capsule = out / "core.capsule";
    // The host's trust on this road: the machine's authority (the test CA) alone. curl's own
    // default folder of the system's authorities is replaced by an empty one.
    std::string ca = quoted(server_.ca_certificate());
    ca += " --capath " + quoted(no_authorities());
    // The check: the documents the host reads (the access group's two, the update's two), in one
    // process; then the depot in another, as the host's download is a step of its own.
    std::string script = "curl -sf --cacert " + ca;
    const std::string access = "/pipeline/v2/access/" + kGroup;
    for (const std::string& doc : {access + "/iat.json", kUpdatePath + "/update.json", kUpdatePath + "/details.json",
                                   access + "/content.json"}) {
      script += " " + server_.url(doc) + " -o " + quoted(out / stdfs::path(doc).filename());
    }
    script += "\n";
    if (delta) {
      const std::string route = "/depots/core.delta-" + depot["old_mac"].get<std::string>();
      script += "curl -sf --cacert " + ca + " " + server_.url(route) + " -o " + quoted(out / "core.delta") + "\n";
      script += "xdelta3 -d -f -s '" + depot["old_path"].get<std::string>() + "' " + quoted(out / "core.delta") + " " +
                quoted(capsule) + "\n";
    } else {
      script += "curl -sf --cacert " + ca + " " + server_.url("/depots/core.xz") + " -o " + quoted(out / "core.xz") + "\n";
      script += "xz -dc " + quoted(out / "core.xz") + " > " + quoted(capsule) + "\n";
    }
    script += "openssl dgst -sha256 -binary -out " + quoted(out / "core.sha") + " " + quoted(capsule) + "\n";
    script += "openssl dgst -sha256 -verify " + quoted(work_ / (delta ? "signer2.pub" : "signer1.pub")) + " -signature '" +
              depot["path"].get<std::string>() + ".sig' " + quoted(out / "core.sha") + " >/dev/null\n";
    // Unpacking the capsule writes the payload into the depot folder; installing copies it.
    const auto payload_file = work_ / "files" / (delta ? "payload2.bin" : "payload1.bin");
    script += "mkdir -p " + quoted(out / "depot/app") + " && cp " + quoted(payload_file) + " " +
              quoted(out / "depot/app/payload.bin") + "\n";
    script += "cp -r " + quoted(out / "depot/app") + " " + quoted(out / "product/app") + "\n";
    return run_process({"sh", "-ec", script}, "/dev/null", (work_ / "chain.out").string(), (work_ / "chain.err").string());
  }

  const stdfs::path& work() const { return work_; }

 private:
  stdfs::path site_folder(std::size_t bytes) const {
    const char* kept = std::getenv("QORV_ROAD_SITES");
    if (kept == nullptr || *kept == '\0') return server_.folder() / "road";
    return stdfs::path(kept) / (std::to_string(bytes >> 20) + "MiB");
  }
  stdfs::path no_authorities() const { return work_ / "no_authorities"; }

  std::string write_manifest(const json& manifest) {
    const auto path = work_ / "files" / "manifest.json";
    write(path, manifest.dump());
    return path.string();
  }

  json recipe(int build, const json& depot) {
    return {{"out", (work_ / ("site" + std::to_string(build))).string()},
            {"host", server_.url("")},
            {"update_path", kUpdatePath},
            {"sign", true},
            {"build_id", build},
            {"version", "3." + std::to_string(build)},
            {"access_group", kGroup},
            {"groups",
             json::array({{{"uuid", kGroup},
                           {"lastModified", 1},
                           {"keys", json::array({{{"name", "k1"}, {"version", 1}, {"lastModified", "1"}, {"key", "m"}}})}}})},
            {"depots", json::array({depot})}};
  }

  void serve(const json& site, const qorv::test::TempMachineRoot& root) {
    server_.set_routes(site["routes"]);
    qorv::test::write_file((root.path() / "trust" / "update-keys" / "ambitplus.pem").string(),
                           site["public_key"].get<std::string>());
  }

  // Check, download, install, the pipeline reloaded, exit: the road of the update demo.
  Run host(const qorv::test::TempMachineRoot& root, bool timed) {
    const json script = json::array(
        {{{"set", "/updates/check_now"}},
         {{"wait", "/updates/status"}, {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES"}}, {"timeout_ms", 120000}},
         {{"set", "/updates/download"}},
         {{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"since", "last wait"}, {"timeout_ms", 120000}},
         {{"set", "/updates/install"}, {"type", "qorv.protocol.updates.InstallUpdate"}, {"payload", {{"is_automatic", false}}}},
         {{"wait", "updater"}, {"timeout_ms", 120000}},
         {{"set", "/updates/reset"}}});
    std::string text;
    for (const auto& line : script) text += line.dump() + "\n";
    const auto input = root.path() / "road.jsonl";
    write(input, text);
    const auto output = root.path() / "road.out";
    std::vector<std::string> argv;
    if (const char* wrap = std::getenv("QORV_ROAD_HOST_WRAP"); wrap && timed) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) argv.push_back(w);
    }
    for (const std::string& a : {std::string(qorv::build::update_host), std::string("--pipeline-host"), server_.url("")}) argv.push_back(a);
    const char* log = std::getenv("QORV_ROAD_HOST_LOG");
    const Run run = run_process(argv, input.string(), output.string(), log ? log : (work_ / "host.log").string());
    if (qorv::test::read_file(output.string()).find(R"("updater":"installed")") == std::string::npos)
      throw std::runtime_error("the road did not install (see " + output.string() + ")");
    return run;
  }

  qorv::test::HttpsTestServer server_;
  stdfs::path work_;
  json site1_;
  json site2_;
};

// Each size's road, made at its first case and kept for the other until the process ends.
Road& road_of(std::size_t bytes) {
  static std::map<std::size_t, std::unique_ptr<Road>> roads;
  auto& road = roads[bytes];
  if (!road) road = std::make_unique<Road>(bytes);
  return *road;
}

void road_pairs(benchmark::State& state, bool delta) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    state.PauseTiming();
    Road* road = nullptr;
    try {
      road = &road_of(bytes);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.ResumeTiming();
    qorv::bench::Pairs pairs;
    try {
      road->host_run(delta);  // a first run of each side warms the page cache and the programs' files
      road->chain_run(delta);
      for (int i = 0; i < qorv::bench::pair_count(); ++i) {
        if (i % 2 == 0) {
          const Run h = road->host_run(delta);
          pairs.add(h, road->chain_run(delta));
        } else {
          const Run c = road->chain_run(delta);
          pairs.add(road->host_run(delta), c);
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    pairs.report(state, "host", "chain");
  }
}

// Both cases of a size one after the other, so that its road is made once (see QORV_ROAD_HOST_WRAP
// above for the host's memory).
void BM_RoadFirstInstall(benchmark::State& state) { road_pairs(state, false); }
void BM_RoadDeltaInstall(benchmark::State& state) { road_pairs(state, true); }

}  // namespace

int main(int argc, char** argv) {
  for (const int mib : {16, 64, 256}) {
    for (const bool delta : {false, true}) {
      benchmark::RegisterBenchmark(delta ? "BM_RoadDeltaInstall" : "BM_RoadFirstInstall",
                                   delta ? BM_RoadDeltaInstall : BM_RoadFirstInstall)
          ->Arg(mib)
          ->ArgName("MiB")
          ->Unit(benchmark::kSecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
