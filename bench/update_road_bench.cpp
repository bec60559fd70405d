// The update road through the real pipeline and downloader over the HTTPS test server on 127.0.0.1,
// each beside its reference in the same run:
// - a first installation of 64 MiB of depots (four capsules of 16 MiB fetched as ".xz", their MAC
//   and signature checked, unpacked into the depot folders) beside `curl` + `xz -d` + `openssl`
//   (digest and signature check) + `cp` (each depot's file into a folder of its own) of the same
//   four files, one after another;
// - the update to build 2 (1 MiB of the 64 MiB changed, served as deltas against the cached
//   capsules of build 1: patched, checked, unpacked) beside `xdelta3 -d` + `sha256sum` of the same
//   deltas, and beside `curl` + `xdelta3 -d` + `openssl` (digest and signature check) + `cp`.
// Ours is timed from the check request to UPDATE_READY. The references' `curl` trusts what the
// pipeline's downloader trusts on this road, the test CA alone (`--capath` an empty folder in
// place of curl's default folder of the system's authorities).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "concurrent/dp_queue.h"
#include "status_wait.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "qorv_downloader/Downloader.h"
#include "test_support/command.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"

namespace {

using nlohmann::json;
using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;
using Clock = std::chrono::steady_clock;

constexpr int kDepots = 4;
constexpr std::size_t kDepotBytes = 16u << 20;
constexpr std::size_t kChangedBytes = 256u << 10;  // per depot: 1 MiB in all
const std::string kUpdatePath = "/pipeline/v2/update/ambitplus4/win/public";
const std::string kGroup = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";

// Text-like bytes: xz shrinks them to about a half, as it does real payloads.
std::string payload(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + random() % 26);
  return bytes;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void run_or_throw(const std::string& script) {
  const auto result = qorv::test::run_command({"sh", "-ec", script});
  if (result.exit_code != 0) throw std::runtime_error("reference failed: " + script);
}

// The reference's checks of capsule `f`: its digest, and the signature `<capsule>.sig` over it.
std::string openssl_check(const std::string& f, const std::filesystem::path& key, const std::string& capsule) {
  return "openssl dgst -sha256 '" + f + "' >/dev/null\n" + "openssl dgst -sha256 -binary -out '" + f + ".sha' '" + f +
         "'\n" + "openssl dgst -sha256 -verify '" + key.string() + "' -signature '" + capsule + ".sig' '" + f +
         ".sha' >/dev/null\n";
}

// The reference's unpacking of depot `name`: its file written into a folder of its own, as the
// pipeline writes the capsule's file into the depot's folder.
std::string copy_payload(const std::filesystem::path& out, const std::filesystem::path& file, const std::string& name) {
  const std::string folder = (out / "depots" / name).string();
  return "mkdir -p '" + folder + "' && cp '" + file.string() + "' '" + folder + "/data.bin'\n";
}

// Times the reference script, its output folder emptied before each run.
void time_reference(benchmark::State& state, const std::string& script, const std::filesystem::path& out) {
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const auto start = Clock::now();
    run_or_throw(script);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kDepots * static_cast<std::int64_t>(kDepotBytes));
}

qorv::protocol::updates::Depository depository_of(const json& site, const std::string& host, bool old) {
  qorv::protocol::updates::Depository depository;
  depository.set_build_id(std::to_string(site["details"]["buildId"].get<int>() - (old ? 1 : 0)));
  depository.set_version("1.0");
  for (const auto& d : site["details"]["depots"]) {
    const std::string name = d["name"];
    auto* depot = depository.add_depots();
    depot->set_name(name);
    depot->set_url(host + d["url"].get<std::string>());
    depot->set_mac(old ? site["depots"][name]["old_mac"].get<std::string>() : d["mac"].get<std::string>());
    depot->set_size(d["size"].get<std::uint64_t>());
    depot->set_required(true);
    depot->set_state(Depot::PRESENT);
  }
  return depository;
}

using qorv::bench::StatusWait;

// The machine root, the server and both builds' sites, made once.
struct Road {
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  std::filesystem::path work = server.folder() / "bench";
  std::filesystem::path no_authorities = work / "no_authorities";
  json first;   // build 41, whole
  json second;  // build 42, with deltas from 41
  std::shared_ptr<qorv::downloader::Downloader> downloader =
      qorv::downloader::makeDownloader({.backends = {qorv::downloader::Curl}}, true);

  Road() {
    server.trust_in(root.path());
    qorv::concurrent::dpInit();
    std::filesystem::create_directories(work / "files");
    json old_depots = json::array();
    json new_depots = json::array();
    for (int i = 0; i < kDepots; ++i) {
      const std::string name = "depot" + std::to_string(i);
      std::string bytes = payload(kDepotBytes, 11 + i);
      const auto old_file = work / "files" / (name + ".old");
      write(old_file, bytes);
      const std::string changed = payload(kChangedBytes, 101 + i);
      bytes.replace(kDepotBytes / 3, kChangedBytes, changed);
      const auto new_file = work / "files" / (name + ".new");
      write(new_file, bytes);
      const json old_entry = {{{"name", name + "/data.bin"}, {"mode", 420}, {"data_path", old_file.string()}}};
      const json new_entry = {{{"name", name + "/data.bin"}, {"mode", 420}, {"data_path", new_file.string()}}};
      old_depots.push_back({{"name", name}, {"files", old_entry}, {"details_extra", {{"required", true}}}});
      new_depots.push_back({{"name", name},
                            {"files", new_entry},
                            {"old_files", old_entry},
                            {"details_extra", {{"required", true}}}});
    }
    std::filesystem::create_directories(no_authorities);
    first = qorv::test::make_update_site(recipe("site41", 41, old_depots));
    second = qorv::test::make_update_site(recipe("site42", 42, new_depots));
  }

  // curl, trusting the test CA alone.
  std::string curl() const {
    return "curl -sf --cacert '" + server.ca_certificate().string() + "' --capath '" + no_authorities.string() + "'";
  }

  json recipe(const std::string& out, int build, const json& depots) {
    return {{"out", (work / out).string()},
            {"host", server.url("")},
            {"update_path", kUpdatePath},
            {"sign", true},
            {"build_id", build},
            {"version", "2.0." + std::to_string(build)},
            {"access_group", kGroup},
            {"depots", depots},
            {"groups",
             {{{"uuid", kGroup},
               {"lastModified", 3},
               {"keys", {{{"name", "app-key"}, {"version", 1}, {"lastModified", "3"}, {"key", "m"}}}}}}}};
  }

  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration(const std::string& data, const json& site,
                                                                        bool deltas) {
    auto c = std::make_shared<qorv::pipeline::pipeline_configuration>();
    c->data_folder = data;
    c->product_id = "ambitplus4";
    c->channel_name = "public";
    c->pipeline_host = server.url("");
    c->pipeline_hosts = {server.url("")};
    c->os_build = "0.0";
    c->public_key = site["public_key"];
    c->xdelta_enabled = deltas;
    return c;
  }

  // Seconds from the check to UPDATE_READY on the prepared data folder.
  double run_pipeline(const std::shared_ptr<qorv::pipeline::pipeline_configuration>& c) {
    auto storage = std::make_shared<qorv::pipeline::pipeline_file_storage>(c, [] { return std::string("DE"); });
    auto pipeline = qorv::pipeline::create_pipeline_impl(c, storage, downloader, 86400, std::string(64, 'a'));
    StatusWait status;
    pipeline->set_status_callback([&](const Status& s) { status.add(s); });
    pipeline->start();
    const auto start = Clock::now();
    pipeline->check_for_updates();
    const bool ready = status.wait(Status::UPDATE_READY);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pipeline->set_status_callback(nullptr);
    pipeline.reset();
    if (!ready) throw std::runtime_error("the update did not become ready");
    return seconds;
  }

  std::string fresh_data() {
    const auto data = work / "data";
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    return data.string();
  }
};

// Made on first use and taken down before main returns: the downloader's threads must stop while
// the rest of the program is still whole.
std::unique_ptr<Road> the_road;

Road& road() {
  if (!the_road) the_road = std::make_unique<Road>();
  return *the_road;
}

// Serves `site` and writes its public key for the reference's signature check.
std::filesystem::path serve_for_reference(Road& r, const json& site, const std::string& key_name) {
  r.server.set_routes(site["routes"]);
  const auto key = r.work / key_name;
  write(key, site["public_key"].get<std::string>());
  return key;
}

void BM_FirstInstall64MiB_Ours(benchmark::State& state) {
  Road& r = road();
  for (auto _ : state) {
    r.server.set_routes(r.first["routes"]);
    const auto data = r.fresh_data();
    state.SetIterationTime(r.run_pipeline(r.configuration(data, r.first, false)));
  }
  state.SetBytesProcessed(state.iterations() * kDepots * static_cast<std::int64_t>(kDepotBytes));
}
BENCHMARK(BM_FirstInstall64MiB_Ours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_FirstInstall64MiB_CurlXzOpenssl(benchmark::State& state) {
  Road& r = road();
  const auto key = serve_for_reference(r, r.first, "first.pub");
  const auto out = r.work / "reference";
  std::string script;
  for (int i = 0; i < kDepots; ++i) {
    const std::string name = "depot" + std::to_string(i);
    const std::string capsule = r.first["depots"][name]["path"];
    const std::string f = (out / name).string();
    script += r.curl() + " '" + r.server.url("/depots/" + name) + ".xz' -o '" + f + ".xz'\n";
    script += "xz -d -f '" + f + ".xz'\n";
    script += openssl_check(f, key, capsule);
    script += copy_payload(out, r.work / "files" / (name + ".old"), name);
  }
  time_reference(state, script, out);
}
BENCHMARK(BM_FirstInstall64MiB_CurlXzOpenssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DeltaUpdate64MiB_Ours(benchmark::State& state) {
  Road& r = road();
  for (auto _ : state) {
    r.server.set_routes(r.second["routes"]);
    const auto data = r.fresh_data();
    auto c = r.configuration(data, r.second, true);
    {
      // Build 41 installed, its capsules in the cache.
      qorv::pipeline::pipeline_file_storage s(c, [] { return std::string("DE"); });
      s.prepare();
      if (!s.save_next_depository(depository_of(r.second, r.server.url(""), true)) || !s.promote_next_to_current())
        throw std::runtime_error("cannot store build 41");
      std::filesystem::create_directories(std::filesystem::path(data) / "cache");
      for (const auto& [name, depot] : r.second["depots"].items())
        std::filesystem::copy_file(depot["old_path"].get<std::string>(),
                                   std::filesystem::path(data) / "cache" / depot["old_mac"].get<std::string>());
    }
    state.SetIterationTime(r.run_pipeline(c));
    for (const auto& [name, depot] : r.second["depots"].items()) {
      const auto patched = std::filesystem::path(data) / "depots" / "42" / name / name / "data.bin";
      if (!std::filesystem::exists(patched)) throw std::runtime_error("not unpacked: " + patched.string());
    }
  }
  state.SetBytesProcessed(state.iterations() * kDepots * static_cast<std::int64_t>(kDepotBytes));
}
BENCHMARK(BM_DeltaUpdate64MiB_Ours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DeltaUpdate64MiB_Xdelta3Sha256sum(benchmark::State& state) {
  Road& r = road();
  const auto out = r.work / "reference";
  std::string script;
  for (const auto& [name, depot] : r.second["depots"].items()) {
    const std::string delta = r.second["routes"]["/depots/" + name + ".delta-" + depot["old_mac"].get<std::string>()]
                                                ["body_file"];
    const std::string f = (out / name).string();
    script += "xdelta3 -d -f -s '" + depot["old_path"].get<std::string>() + "' '" + delta + "' '" + f + "'\n";
    script += "sha256sum '" + f + "' >/dev/null\n";
  }
  time_reference(state, script, out);
}
BENCHMARK(BM_DeltaUpdate64MiB_Xdelta3Sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The whole chain of the delta update by hand: fetch each delta, apply it, check the result's
// digest and signature.
void BM_DeltaUpdate64MiB_CurlXdelta3Openssl(benchmark::State& state) {
  Road& r = road();
  const auto key = serve_for_reference(r, r.second, "second.pub");
  const auto out = r.work / "reference";
  std::string script;
  for (const auto& [name, depot] : r.second["depots"].items()) {
    const std::string route = "/depots/" + name + ".delta-" + depot["old_mac"].get<std::string>();
    const std::string f = (out / name).string();
    script += r.curl() + " '" + r.server.url(route) + "' -o '" + f + ".delta'\n";
    script += "xdelta3 -d -f -s '" + depot["old_path"].get<std::string>() + "' '" + f + ".delta' '" + f + "'\n";
    script += openssl_check(f, key, depot["path"].get<std::string>());
    script += copy_payload(out, r.work / "files" / (name + ".new"), name);
  }
  time_reference(state, script, out);
}
BENCHMARK(BM_DeltaUpdate64MiB_CurlXdelta3Openssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_road.reset();
  return 0;
}
