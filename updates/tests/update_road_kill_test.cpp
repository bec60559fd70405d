// The update road through the update host killed with SIGKILL at seeded random moments, the
// installer's step included, then run again on the same machine root: the next run must end with
// the offered build installed, and no state file, cache entry, installed file or installation.json
// is ever found half-written or taken as present when it is not.
//
// Each killed run starts from build 1 installed (an update by delta) or from an empty machine (a
// first install, xz). One test kills inside the installer's step (files, registry values,
// installation.json being written), the other anywhere in the run (check, download, verification,
// unpacking, installation). QORV_KILL_RUNS sets the number of killed runs of each (default 2; the
// full check: `QORV_KILL_RUNS=60 ctest -R UpdateRoadKill -j2`, 120 in all), QORV_KILL_SEED the
// seed (printed either way). A third test kills the host again while it recovers from a kill in
// the installer's step.

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "update_road_support.h"

namespace qorv::updates::test {
namespace {

namespace fs = std::filesystem;

constexpr int kExtraFiles = 100;

unsigned env_number(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

std::string bytes_of(const std::string& hex) {
  std::string bytes;
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
  return bytes;
}

class UpdateRoadKill : public UpdateRoadProcess {
 protected:
  // The machine root's content kept aside, and put back (the root's own path stays, as the
  // records name it).
  void keep(const fs::path& where) {
    fs::create_directories(where);
    fs::copy(root.path(), where, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void restore(const fs::path& from) {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    fs::copy(from, root.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    qorv::test::write_file((root.path() / "trust" / "update-keys" / "ambitplus.pem").string(), public_key);
  }

  // What a killed run may leave: no record torn, no cache entry that misses its MAC name.
  void expect_whole(const json& state, const std::string& when) {
    ASSERT_TRUE(state.is_object()) << when;
    for (const auto& [name, whole] : state["parsed"].items())
      EXPECT_TRUE(whole.get<bool>()) << when << ": " << name << " is torn:\n" << state["records"][name];
    EXPECT_EQ(state["cache"]["torn"], json::array()) << when;
  }

  // The recovery run: the host started again drives the road from whatever state it finds.
  std::string recover(const std::string& log, std::vector<json>& seen, std::string& output) {
    host_process host(host_command(), log);
    const auto keep_output = [&] {
      seen = host.lines();
      output = host.other_output();
    };
    if (!host.running() || host.until("ready").is_null()) {
      keep_output();
      return "the host did not start";
    }
    const std::vector<std::string> settled = {"UPDATE_AVAILABLE", "UPDATE_READY", "NO_UPDATES", "FEATURE_KEYS_AVAILABLE",
                                              "UPDATER_ERROR"};
    const auto state_of = [](const json& line) {
      return line.is_object() && line["payload"].is_object() ? line["payload"].value("state", "") : std::string();
    };
    const json first = host.request({{"get", "/updates/status"}});
    if (!first.is_object()) {
      host.kill();
      host.wait();
      keep_output();
      return "the status route did not answer";
    }
    std::string state = state_of(first);
    bool checked = false;
    bool installed = false;
    for (int step = 0; step < 6 && !installed; ++step) {
      if (state == "UPDATE_READY") {
        host.request({{"set", "/updates/install"}, {"type", "qorv.protocol.updates.InstallUpdate"}, {"payload", {{"is_automatic", false}}}});
        const json done = host.request({{"wait", "updater"}, {"timeout_ms", 60000}});
        if (!done.value("ok", false) || done["payload"].value("updater", "") != "installed") break;
        host.request({{"set", "/updates/reset"}});
        installed = true;
      } else if (state == "UPDATE_AVAILABLE") {
        // The pipeline may have started the download by itself after the check it settled from, and
        // ended it before the request is read: counted from that check's broadcast, the end is
        // still seen. A state read by the first get has no such wait to count from.
        json wait = {{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"timeout_ms", 60000}};
        if (step > 0) wait["since"] = "last wait";
        host.request({{"set", "/updates/download"}});
        state = state_of(host.request(wait));
      } else if (std::find(settled.begin(), settled.end(), state) != settled.end() || state == "INITIALIZING") {
        if (checked) break;
        checked = true;
        host.request({{"set", "/updates/check_now"}});
        state = state_of(host.request({{"wait", "/updates/status"}, {"state", settled}, {"timeout_ms", 60000}}));
      } else {
        // Still busy with what it resumed: wait until it settles.
        state = state_of(host.request({{"wait", "/updates/status"}, {"state", settled}, {"timeout_ms", 60000}}));
      }
    }
    const json info = host.request({{"get", "/updates/info"}});
    host.close_input();
    const int code = host.wait();
    keep_output();
    if (code != 0) return "the host ended with " + std::to_string(code);
    const std::string build = info.is_object() && info["payload"].is_object() ? info["payload"].value("build_id", "") : "";
    return build == "2" ? std::string() : "the installed build is '" + build + "' (last state " + state + ")";
  }

  // Build 2 is installed whole: records, the published files byte for byte, the registry's version.
  void expect_build_2_installed(const std::string& when) {
    const json state = machine_state();
    expect_whole(state, when);
    if (HasFailure()) return;
    const json current = json::parse(state["records"]["current.json"].get<std::string>());
    EXPECT_EQ(current.value("buildId", current.value("build_id", json())).dump(), "\"2\"") << when << current.dump();
    const auto next = state["records"]["next.json"];
    if (next.is_string()) {
      const json n = json::parse(next.get<std::string>());
      EXPECT_TRUE(n.value("buildId", n.value("build_id", std::string())).empty()) << when << ": " << n.dump();
    }
    EXPECT_TRUE(state["records"]["update_host_install.json"].is_null()) << when << ": the installation is still open";
    for (const auto& depot : current["depots"]) EXPECT_EQ(depot.value("state", ""), "PRESENT") << when << depot.dump();

    // Every published file is in place, byte for byte; nothing else but a copy cut short.
    std::set<std::string> published;
    for (const auto& file : core_files(2, kExtraFiles)) {
      const std::string name = file["name"];
      if (name.rfind("app/", 0) != 0) continue;
      published.insert(name);
      const fs::path path = root.drive_c("Program Files/VazuDuderUzaz/" + name);
      ASSERT_TRUE(fs::exists(path)) << when << ": " << name;
      EXPECT_TRUE(qorv::test::read_file(path.string()) == bytes_of(file["data_hex"])) << when << ": " << name;
    }
    for (const auto& [name, digest] : state["files"].items()) {
      if (published.count(name)) continue;
      if (name.find(".qorv-new-") != std::string::npos) {
        ++staged_left;
        continue;
      }
      ADD_FAILURE() << when << ": " << name << " was not published";
    }

    // The record lists every installed file, each of them present.
    const json record = json::parse(state["records"]["installation.json"].get<std::string>());
    std::set<std::string> recorded;
    for (const auto& file : record["files"]) recorded.insert(file.value("path", ""));
    for (const auto& name : published) {
      std::string windows = "C:\\Program Files\\VazuDuderUzaz\\" + name;
      std::replace(windows.begin(), windows.end(), '/', '\\');
      EXPECT_EQ(recorded.count(windows), 1u) << when << ": " << windows << " is not recorded";
    }
    EXPECT_EQ(recorded.size(), published.size()) << when << record["files"].dump();
    // Folders the installation made but whose record a kill cut short are not recorded again.
    std::set<std::string> folders;
    for (const auto& folder : record["folders"]) folders.insert(folder.value("path", ""));
    for (const auto& folder : first_install_folders) folders_lost += folders.count(folder) == 0 ? 1 : 0;
    EXPECT_EQ(record["product"].value("guid", ""), "{road-core}") << when;
    // The registry names the installed version (the build's "3.2").
    bool version_found = false;
    for (const auto& [name, value] : state["registry"].items())
      version_found = version_found || value[1].get<std::string>() == hex_of(std::string("3\0.\0002\0\0\0", 8));
    EXPECT_TRUE(version_found) << when << state["registry"].dump();
  }

  // Kills `runs` runs at moments drawn from `random`: inside the installer's step or anywhere in
  // the run; even runs update build 1, odd runs install on an empty machine. With
  // `kill_recovery`, the host started again after each kill is killed too while it finishes what
  // the first left (within the installer's step), before the recovery run.
  void run_kills(bool in_install, bool kill_recovery = false);

  // Reads `host`'s output until `at` past `from` (so that it never blocks on a full pipe), then
  // kills it.
  static void kill_at(host_process& host, std::chrono::steady_clock::time_point from, std::chrono::microseconds at) {
    for (auto left = at; left.count() > 0;
         left = at - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from)) {
      if (host.next(std::chrono::duration_cast<std::chrono::milliseconds>(left)).is_null()) {
        std::this_thread::sleep_for(at - (std::chrono::steady_clock::now() - from));
        break;
      }
    }
    host.kill();
    host.wait();
  }

  std::string public_key;
  std::set<std::string> first_install_folders;  // as an uninterrupted first install records them
  int staged_left = 0;
  int folders_lost = 0;
};

void UpdateRoadKill::run_kills(bool in_install, bool kill_recovery) {
  qorv::test::TempDir kept;
  const fs::path empty = kept.path() / "empty";
  const fs::path installed = kept.path() / "installed";
  keep(empty);
  // Both builds' sites are made at once: each signs with a fresh key, which takes a while.
  auto first = std::async(std::launch::async, [&] { return qorv::test::make_update_site(site_recipe(1, 0, json::array(), kExtraFiles)); });
  auto second = std::async(std::launch::async, [&] { return qorv::test::make_update_site(site_recipe(2, 1, json::array(), kExtraFiles)); });
  const json site1 = first.get();
  const json site2 = second.get();

  // Build 1 installed whole tells how long the road and its installer step take here.
  serve(site1);
  const fs::path log = kept.path() / "host.log";  // outside the root, which each run restores
  std::chrono::microseconds whole{0};
  std::chrono::microseconds install{0};
  {
    const auto start = std::chrono::steady_clock::now();
    host_process host(host_command(), log.string());
    for (const auto& line : road()) host.send(line);
    host.close_input();
    ASSERT_FALSE(host.until("updater", "installing").is_null()) << dump(host.lines());
    const auto installing = std::chrono::steady_clock::now();
    ASSERT_FALSE(host.until("updater", "installed").is_null()) << dump(host.lines());
    const auto done = std::chrono::steady_clock::now();
    ASSERT_EQ(host.wait(), 0) << dump(host.lines());
    whole = std::chrono::duration_cast<std::chrono::microseconds>(done - start);
    install = std::chrono::duration_cast<std::chrono::microseconds>(done - installing);
  }
  keep(installed);
  const json record = json::parse(
      qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/installation.json").string()), nullptr, false);
  ASSERT_TRUE(record.is_object());
  for (const auto& folder : record["folders"]) first_install_folders.insert(folder.value("path", ""));
  serve(site2);
  public_key = site2["public_key"];

  const unsigned runs = env_number("QORV_KILL_RUNS", 2);
  const unsigned seed = env_number("QORV_KILL_SEED", std::random_device{}());
  std::cout << "kill points " << (in_install ? "in the installer's step" : "anywhere") << ": " << runs << " runs, seed "
            << seed << ", a whole run " << whole.count() / 1000 << " ms, the installer's step " << install.count() / 1000
            << " ms" << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::map<std::string, int> phases;
  for (unsigned run = 0; run < runs; ++run) {
    const bool from_empty = run % 2 == 1;
    const std::string when = "run " + std::to_string(run) + " (seed " + std::to_string(seed) + ", " +
                             (from_empty ? "first install" : "update") + ")";
    SCOPED_TRACE(when);
    restore(from_empty ? empty : installed);
    fs::remove(log);

    std::string status = "started";
    std::string installer;
    {
      host_process host(host_command(), log.string());
      ASSERT_TRUE(host.running());
      for (const auto& line : road()) host.send(line);
      host.close_input();
      auto from = std::chrono::steady_clock::now();
      std::chrono::microseconds at{0};
      if (in_install) {
        ASSERT_FALSE(host.until("updater", "installing").is_null()) << dump(host.lines());
        from = std::chrono::steady_clock::now();
        at = std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, install.count() * 6 / 5)(random));
      } else {
        at = std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, whole.count())(random));
      }
      kill_at(host, from, at);
      for (const auto& line : host.lines()) {
        if (line.value("broadcast", "") == "/updates/status" && line["payload"].is_object())
          status = line["payload"].value("state", status);
        if (line.contains("updater") && line["updater"].is_string()) installer = line["updater"].get<std::string>();
      }
    }
    const std::string phase = installer.empty() ? status : "installer " + installer;
    ++phases[phase];
    expect_whole(machine_state(), when + ", after the kill in " + phase);
    if (kill_recovery) {
      // Started again, the host first finishes an installation the kill cut short: killed again.
      host_process again(host_command(), log.string());
      ASSERT_TRUE(again.running());
      kill_at(again, std::chrono::steady_clock::now(),
              std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, install.count() * 6 / 5)(random)));
      expect_whole(machine_state(), when + ", after a second kill while recovering from the kill in " + phase);
    }

    std::vector<json> seen;
    std::string output;
    const std::string failure = recover(log.string(), seen, output);
    ASSERT_EQ(failure, "") << when << ", killed in " << phase << "\n" << dump(seen) << output
                           << qorv::test::read_file(log.string());
    expect_build_2_installed(when + ", killed in " + phase);
    if (HasFatalFailure()) return;
  }
  std::cout << "kill points by phase:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << "=" << count;
  std::cout << "; copies cut short left beside their files: " << staged_left
            << "; folders missing from the record: " << folders_lost << std::endl;
}

// A host killed as it made the machine's registry leaves a store without its tables yet (seen once
// in a loaded run): it holds no value, and the state of the machine still reads.
TEST_F(UpdateRoadKill, ARegistryKilledBeforeItsTablesReadsAsEmpty) {
  qorv::test::write_file((root.path() / "registry.db").string(), "");
  const json state = machine_state();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["registry"], json::object());
}

TEST_F(UpdateRoadKill, KilledInTheInstallersStepTheNextRunInstallsTheBuild) { run_kills(true); }

TEST_F(UpdateRoadKill, KilledAnywhereTheNextRunInstallsTheBuild) { run_kills(false); }

TEST_F(UpdateRoadKill, KilledAgainWhileRecoveringTheNextRunInstallsTheBuild) { run_kills(true, true); }

}  // namespace
}  // namespace qorv::updates::test
