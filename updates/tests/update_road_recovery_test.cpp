// What a hostile server, a moved host, a slow link or a full disk leaves behind, through the update
// host: nothing of it may outlive the next honest answer. Key documents are not signed, so a
// forged one may be taken; the keys an installed build needs stay, and the next honest check
// installs the honest build. A stored next build the host no longer serves is started over, an
// honest slow link finishes a depot, and a depot that cannot fit the disk is refused before
// anything is written.

#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <map>

#include "test_support/build_paths.h"
#include "qorv_util/registry_win.h"
#include "update_road_support.h"

namespace qorv::updates::test {
namespace {

namespace fs = std::filesystem;

// 16 bytes each, base64: the key material a capsule is encrypted with.
const std::string K1 = "MDEyMzQ1Njc4OWFiY2RlZg==";
const std::string K2 = "ZmVkY2JhOTg3NjU0MzIxMA==";

std::uint64_t clock_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

json key(const std::string& name, int version, std::uint64_t stamp, const std::string& material) {
  return {{"name", name}, {"version", version}, {"lastModified", std::to_string(stamp)}, {"key", material}};
}

class UpdateRoadRecovery : public UpdateRoadProcess {
 protected:
  // The recipe of build `build` whose depots are encrypted with the key `key_name` (K1 or K2), its
  // group stamped `stamp` and holding `keys`.
  json keyed_recipe(int build, const std::string& key_name, std::uint64_t stamp, const json& keys, int old_build = 0) {
    json recipe = site_recipe(build, old_build);
    recipe["out"] = (server.folder() / ("keyed" + std::to_string(build) + "-" + std::to_string(stamp))).string();
    recipe["depots"][0]["capsule_extra"] = {{"key", {{"name", key_name}, {"key", key_name == "k1" ? K1 : K2}}}};
    recipe["groups"][0]["lastModified"] = stamp;
    recipe["groups"][0]["keys"] = keys;
    return recipe;
  }

  // The key documents of the build's group replaced by `content` stamped `stamp`.
  void serve_key_document(json routes_now, std::uint64_t stamp, const json& keys) {
    const std::string group = "/pipeline/v2/access/" + ACCESS_GROUP;
    routes_now[group + "/iat.json"] = {{"body", json({{"lastModified", stamp}}).dump()}};
    routes_now[group + "/content.json"] = {
        {"body", json({{"accessGroup", ACCESS_GROUP}, {"lastModified", std::to_string(stamp)}, {"keys", keys}}).dump()}};
    server.set_routes(routes_now);
  }

  // A host started over a stored next build takes its download up by itself: once it is ready it
  // is installed, and build `build` is then in place.
  void expect_resumed_and_installed(int build) {
    int code = -1;
    const auto lines =
        run_host({{{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"timeout_ms", 60000}},
                  {{"set", "/updates/install"}, {"type", "qorv.protocol.updates.InstallUpdate"}, {"payload", {{"is_automatic", false}}}},
                  {{"wait", "updater"}, {"timeout_ms", 60000}}},
                 &code);
    EXPECT_EQ(code, 0) << dump(lines);
    const json updater = find(lines, "waited", "updater");
    ASSERT_TRUE(updater.is_object() && updater.value("ok", false)) << dump(lines);
    EXPECT_EQ(updater["payload"].value("updater", ""), "installed") << dump(lines);
    EXPECT_EQ(qorv::test::read_file(root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt").string()),
              "build " + std::to_string(build) + "\n");
  }

  // An optional depot "extra" of the installed build, installing extra/extra.txt.
  static json extra_depot(const json& capsule_extra = json::object()) {
    const json manifest = {{"installer",
                            {{"product", {{"guid", "{road-extra}"}, {"name", "Road Extra"}}},
                             {"files", json::array({{{"source", "extra"}, {"destination", "{backend_root}"}}})}}}};
    return {{"name", "extra"},
            {"capsule_extra", capsule_extra},
            {"files", json::array({{{"name", "manifest.json"}, {"mode", 420}, {"data_hex", hex_of(manifest.dump())}},
                                   {{"name", "extra/extra.txt"}, {"mode", 420}, {"data_hex", hex_of("extra\n")}}})}};
  }

  // Asks `host` for the installed build's depot "extra": true once it is PRESENT.
  static bool extra_present(host_process& host) {
    const json asked = host.request({{"set", "/updates/depot/info"},
                                     {"type", "qorv.protocol.updates.Depot.Info"},
                                     {"payload", {{"name", "extra"}}}});
    EXPECT_TRUE(asked.is_object() && asked.value("ok", false)) << asked;
    const json present = host.request(
        {{"wait", "/updates/depot/info"}, {"state", {"PRESENT"}}, {"since", "last wait"}, {"timeout_ms", 60000}});
    return present.is_object() && present.value("ok", false);
  }

  // Check and download of the build served, in a host of their own: it ends prepared.
  void expect_prepared() {
    const auto prepared = run_host({road()[0], road()[1], road()[2], road()[3]});
    json ready;
    for (const auto& l : prepared)
      if (l.value("waited", "") == "/updates/status") ready = l;
    ASSERT_EQ(ready["payload"].value("state", ""), "UPDATE_READY") << dump(prepared);
  }

  // Check now: the state the check ended in, and its error code.
  std::pair<std::string, int> check() {
    int code = -1;
    const auto lines = run_host({{{"set", "/updates/check_now"}},
                                 {{"wait", "/updates/status"},
                                  {"state", {"NO_UPDATES", "FEATURE_KEYS_AVAILABLE", "UPDATE_AVAILABLE", "UPDATER_ERROR"}},
                                  {"timeout_ms", 60000}}},
                                &code);
    EXPECT_EQ(code, 0) << dump(lines);
    const auto waited = find(lines, "waited", "/updates/status");
    if (!waited.is_object() || !waited["payload"].is_object()) return {"", 0};
    return {waited["payload"].value("state", ""), waited["payload"].value("error_code", 0)};
  }
};

// A key document stamped just under a day ahead is within the borne skew and taken, with a k2 of
// version 9. It leaves no stamp ahead of the clock and no key that outranks the honest k2: once the
// server is honest again, build 6, encrypted with k2 of the honest document stamped 3, installs.
TEST_F(UpdateRoadRecovery, ForgedNearFutureKeyDocumentThenTheHonestBuildInstalls) {
  serve(qorv::test::make_update_site(keyed_recipe(5, "k1", 1, json::array({key("k1", 1, 1, K1)}))));
  expect_installed(5);
  if (HasFatalFailure()) return;

  const std::uint64_t ahead = clock_seconds() + 86100;
  serve_key_document(routes, ahead, json::array({key("k1", 1, ahead, K1), key("k2", 9, ahead, "Z2FyYmFnZQ==")}));
  const auto [state, code] = check();
  EXPECT_EQ(state, "FEATURE_KEYS_AVAILABLE") << code;
  const json stored = json::parse(qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/keys.json").string()));
  for (const auto& k : stored["keys"]) EXPECT_LE(std::stoull(k["lastModified"].get<std::string>()), clock_seconds()) << k;

  serve(qorv::test::make_update_site(keyed_recipe(6, "k2", 3, json::array({key("k1", 1, 1, K1), key("k2", 1, 3, K2)}), 5)));
  expect_installed(6);
}

// A forged document gives k1 another version (9): the installed build's k1 of version 1 stays,
// so a depot of the installed build fetched afterwards still opens and is reinstalled.
TEST_F(UpdateRoadRecovery, ForgedKeyVersionLeavesTheInstalledBuildReinstallable) {
  json recipe = keyed_recipe(5, "k1", 1, json::array({key("k1", 1, 1, K1)}));
  recipe["depots"].push_back(extra_depot({{"key", {{"name", "k1"}, {"key", K1}}}}));
  serve(qorv::test::make_update_site(recipe));
  expect_installed(5);
  if (HasFatalFailure()) return;

  serve_key_document(routes, 2, json::array({key("k1", 9, 2, "Z2FyYmFnZQ==")}));
  const auto [state, code] = check();
  EXPECT_EQ(state, "FEATURE_KEYS_AVAILABLE") << code;

  host_process host(host_command(), (server.folder() / "extra.log").string());
  ASSERT_TRUE(host.running());
  ASSERT_FALSE(host.until("ready").is_null());
  ASSERT_TRUE(extra_present(host)) << dump(host.lines()) << qorv::test::read_file((server.folder() / "extra.log").string());
  const json reinstalled = host.request({{"set", "/updates/depot/reinstall"},
                                         {"type", "qorv.protocol.updates.Depot.Reinstall"},
                                         {"payload", {{"name", "extra"}, {"build_id", "5"}}}});
  EXPECT_TRUE(reinstalled.is_object() && reinstalled.value("ok", false)) << reinstalled;
  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  const auto file = root.drive_c("Program Files/VazuDuderUzaz/extra/extra.txt");
  ASSERT_TRUE(fs::exists(file)) << tree();
  EXPECT_EQ(qorv::test::read_file(file.string()), "extra\n");
}

// A forged document names k2 first, with version 1 and bytes of its own: k2 keeps them when the
// honest document comes. Build 6's signed depot then does not open with it (704), so k2 is
// forgotten and every group fetched again, and the next start installs build 6 with the honest k2.
TEST_F(UpdateRoadRecovery, AKeyForgedBeforeTheHonestOneIsForgottenWhenASignedDepotDoesNotOpen) {
  serve(qorv::test::make_update_site(keyed_recipe(5, "k1", 1, json::array({key("k1", 1, 1, K1)}))));
  expect_installed(5);
  if (HasFatalFailure()) return;
  serve_key_document(routes, 2, json::array({key("k1", 1, 2, K1), key("k2", 1, 2, "Z2FyYmFnZWdhcmJhZ2UxMg==")}));
  EXPECT_EQ(check().first, "FEATURE_KEYS_AVAILABLE");

  serve(qorv::test::make_update_site(keyed_recipe(6, "k2", 3, json::array({key("k1", 1, 1, K1), key("k2", 1, 3, K2)}), 5)));
  // Check, download: the depot does not open.
  const auto lines = run_host({road()[0], road()[1], road()[2], road()[3]});
  json ended;
  for (const auto& l : lines)
    if (l.value("waited", "") == "/updates/status") ended = l;
  ASSERT_TRUE(ended.is_object() && ended["payload"].is_object()) << dump(lines);
  EXPECT_EQ(ended["payload"].value("error_code", 0), 704) << dump(lines);
  // Only k2 is forgotten: the installed build's k1 stays, whatever the server sends next.
  const json stored = json::parse(qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/keys.json").string()));
  std::vector<std::string> names;
  for (const auto& k : stored["keys"]) names.push_back(k.value("name", ""));
  EXPECT_EQ(names, std::vector<std::string>{"k1"}) << stored;

  // The next start fetches the keys again while its take-up of the stored download fails for want
  // of them; the next check then installs build 6.
  int code = -1;
  const auto next = run_host(
      {{{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"timeout_ms", 60000}},
       {{"set", "/updates/check_now"}},
       {{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"timeout_ms", 60000}},
       {{"set", "/updates/install"}, {"type", "qorv.protocol.updates.InstallUpdate"}, {"payload", {{"is_automatic", false}}}},
       {{"wait", "updater"}, {"timeout_ms", 60000}}},
      &code);
  const json updater = find(next, "waited", "updater");
  ASSERT_TRUE(updater.is_object() && updater.value("ok", false)) << dump(next);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt").string()), "build 6\n");
}

// The publisher stamps the installed build's key document again (same keys): the keys are taken
// and announced, and the build on offer, the installed one, is no rollback.
TEST_F(UpdateRoadRecovery, HonestKeyRefreshOfTheInstalledBuildIsNoRollback) {
  serve(qorv::test::make_update_site(keyed_recipe(5, "k1", 1, json::array({key("k1", 1, 1, K1)}))));
  expect_installed(5);
  if (HasFatalFailure()) return;
  serve_key_document(routes, 2, json::array({key("k1", 1, 2, K1)}));
  const auto [state, code] = check();
  EXPECT_TRUE(state == "FEATURE_KEYS_AVAILABLE" || state == "NO_UPDATES") << state << " " << code;
  EXPECT_NE(code, 706);
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// A download of build 6 is cut off by the host's end while its depot hangs; then the update host
// moves (another port, as the demo's server gets on each run), so the stored next build's depot
// address no longer passes the host check. The next check starts the build over from the new
// host's details and installs it.
TEST_F(UpdateRoadRecovery, StaleNextBuildAfterTheHostMovedInstallsOnTheNextCheck) {
  publish(5);
  expect_installed(5);
  if (HasFatalFailure()) return;
  const json site = qorv::test::make_update_site(site_recipe(6, 5));
  serve(site);
  json hanging = site["routes"];
  for (auto& [path, route] : hanging.items())
    if (path.rfind("/depots/core", 0) == 0) route["delay_ms"] = 3600 * 1000;
  server.set_routes(hanging);
  {
    host_process host(host_command(), (server.folder() / "cut.log").string());
    ASSERT_TRUE(host.running());
    ASSERT_FALSE(host.until("ready").is_null());
    host.request({{"set", "/updates/check_now"}});
    const json downloading =
        host.request({{"wait", "/updates/status"}, {"state", {"UPDATE_DOWNLOADING"}}, {"timeout_ms", 60000}});
    ASSERT_TRUE(downloading.is_object() && downloading.value("ok", false)) << dump(host.lines());
    host.kill();
  }
  const auto next = json::parse(qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/next.json").string()));
  ASSERT_EQ(next.value("buildId", ""), "6") << next;

  qorv::test::HttpsTestServer moved;
  moved.trust_in(root.path());
  moved.set_routes(site["routes"]);
  pipeline_host = moved.url("");
  {
    // The start resumes the stored download: the build is dropped, with no error to show.
    host_process host(host_command(), (server.folder() / "moved.log").string());
    ASSERT_TRUE(host.running());
    ASSERT_FALSE(host.until("ready").is_null());
    const json status = host.request({{"get", "/updates/status"}});
    ASSERT_TRUE(status.is_object()) << dump(host.lines());
    EXPECT_NE(status["payload"].value("state", ""), "UPDATER_ERROR") << status;
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
  }
  EXPECT_EQ(json::parse(qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/next.json").string()))
                .value("buildId", ""),
            "");
  expect_installed(6);
  EXPECT_FALSE(moved.requests("/depots/core.delta-" + site["depots"]["core"]["old_mac"].get<std::string>()).empty())
      << json(moved.requests()).dump();
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

class UpdateRoadLimits : public UpdateRoadRecovery {
 protected:
  void TearDown() override {
    for (const char* name : {"QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS", "QORV_DOWNLOAD_DEPOT_FLOOR_BYTES_PER_SECOND",
                             "QORV_DOWNLOAD_FREE_SPACE_BYTES"})
      ::unsetenv(name);
    UpdateRoadRecovery::TearDown();
  }

  // Build 5 installed, then build 6 published with deltas against it: build 6's site.
  json install_5_then_publish_6() {
    publish(5);
    expect_installed(5);
    return HasFatalFailure() ? json() : publish(6, 5);
  }

  // The status after a check and a download of what it offers.
  json check_and_download(std::vector<json>& lines) {
    int code = -1;
    lines = run_host({{{"set", "/updates/check_now"}},
                      {{"wait", "/updates/status"}, {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES"}}, {"timeout_ms", 60000}},
                      {{"set", "/updates/download"}},
                      {{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"since", "last wait"}, {"timeout_ms", 60000}},
                      {{"get", "/updates/status"}}},
                     &code);
    EXPECT_EQ(code, 0) << dump(lines);
    return find(lines, "answer", "/updates/status");
  }
};

// An honest link of 50 kB/s moves build 6's depot in longer than the 2 s the depot deadline is
// scaled down to: the attempt's deadline grows with the depot's size at the speed floor (scaled to
// 10 kB/s), so the depot arrives in one attempt and the build installs.
TEST_F(UpdateRoadLimits, ASlowHonestLinkCompletesADepotLongerThanTheBaseDeadline) {
  const json site = install_5_then_publish_6();
  if (HasFatalFailure()) return;
  const std::uint64_t size = site["depots"]["core"]["size"].get<std::uint64_t>();
  constexpr std::uint64_t rate = 50000;
  ASSERT_GT(size / rate, 2u) << "the depot must take longer than the base deadline";
  json slow = site["routes"];
  for (auto& [path, route] : slow.items()) {
    if (path == "/depots/core")
      route["trickle"] = {{"bytes", rate / 10}, {"interval_ms", 100}};
    else if (path.rfind("/depots/core", 0) == 0)
      route = {{"status", 404}, {"body", "not published\n"}};
  }
  server.set_routes(slow);
  ::setenv("QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS", "2", 1);
  ::setenv("QORV_DOWNLOAD_DEPOT_FLOOR_BYTES_PER_SECOND", "10000", 1);
  const auto before = depot_requests();
  expect_installed(6);
  EXPECT_EQ(depot_requests()["plain"] - (before.count("plain") ? before.at("plain") : 0), 1u)
      << json(server.requests()).dump();
}

// A depot that claims more than the download folder has free (the free space given by the test
// setting, a byte short) is refused at once with its own error and text, before any depot form is
// asked for; with room again the same build installs.
TEST_F(UpdateRoadLimits, AClaimLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  const json site = install_5_then_publish_6();
  if (HasFatalFailure()) return;
  const std::uint64_t size = site["depots"]["core"]["size"].get<std::uint64_t>();
  ::setenv("QORV_DOWNLOAD_FREE_SPACE_BYTES", std::to_string(size - 1).c_str(), 1);
  const auto before = depot_requests();
  const json state_before = machine_state();
  std::vector<json> lines;
  const json status = check_and_download(lines);
  ASSERT_TRUE(status.is_object()) << dump(lines);
  EXPECT_EQ(status["payload"].value("state", ""), "UPDATER_ERROR") << dump(lines);
  EXPECT_EQ(status["payload"].value("error_code", 0), 18) << dump(lines);
  EXPECT_EQ(status["payload"].value("error_message", ""), "Not enough free disk space for the depot") << dump(lines);
  EXPECT_EQ(depot_requests(), before) << json(server.requests()).dump();
  const json state_after = machine_state();
  EXPECT_EQ(state_after["cache"], state_before["cache"]);
  EXPECT_EQ(state_after["depots"].value("6", json::array()), json::array());

  // With room the next start takes the stored download up again, and the build installs.
  ::setenv("QORV_DOWNLOAD_FREE_SPACE_BYTES", std::to_string(size).c_str(), 1);
  expect_resumed_and_installed(6);
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// The installed build's optional depot is asked for after the update host moved: no details name
// it again, so it is fetched at the same path on the new host, and installed.
TEST_F(UpdateRoadRecovery, ADepotOfTheInstalledBuildIsFetchedFromTheMovedHost) {
  json recipe = site_recipe(5);
  recipe["depots"].push_back(extra_depot());
  serve(qorv::test::make_update_site(recipe));
  expect_installed(5);
  if (HasFatalFailure()) return;

  qorv::test::HttpsTestServer moved;
  moved.trust_in(root.path());
  moved.set_routes(routes);
  pipeline_host = moved.url("");
  host_process host(host_command(), (server.folder() / "moved-extra.log").string());
  ASSERT_TRUE(host.running());
  ASSERT_FALSE(host.until("ready").is_null());
  EXPECT_TRUE(extra_present(host)) << dump(host.lines());
  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_FALSE(moved.requests("/depots/extra.xz").empty() && moved.requests("/depots/extra").empty())
      << json(moved.requests()).dump();
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// The update demo on a machine whose download folder is taken to have one byte free: no build
// can be installed, and the demo stops at the first build that did not come, says what failed and
// what to do, and exits 1 instead of announcing success or going on to publish build 2.
TEST_F(UpdateRoadLimits, TheUpdateDemoSaysWhatFailedAndExitsNonZero) {
  ::setenv("QORV_DOWNLOAD_FREE_SPACE_BYTES", "1", 1);
  const auto result = qorv::test::run_command({qorv::build::system_python,
                                               std::string(qorv::build::source_dir) + "/test_support/update_host/update_demo.py",
                                               "--host", qorv::build::update_host, "--machine-root", root.path().string()});
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_NE(result.out.find("the demo stopped while downloading build 1: build 1 is not installed"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("published build 2"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("run the demo again"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("18: Not enough free disk space for the depot"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("the machine is then up to date"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// Build 6 is prepared; its installation puts its depots in place (registering its version) but
// its record cannot be written (every write of current.json fails, as a full disk would fail it).
// Build 5 stays installed: its depots go back in place and its version is registered again. Then,
// on the next start, the same with build 5's unpacked depot gone as well, so that it cannot go back:
// the outcome says so, and the registration still names build 5, not the build it failed to install.
TEST_F(UpdateRoadRecovery, EveryEndOfAFailedInstallRegistersTheInstalledBuildsVersion) {
  publish(5);
  expect_installed(5);
  if (HasFatalFailure()) return;
  publish(6, 5);
  const auto prepared = run_host({road()[0], road()[1], road()[2], road()[3]});
  json ready;
  for (const auto& l : prepared)
    if (l.value("waited", "") == "/updates/status") ready = l;
  ASSERT_TRUE(ready.is_object()) << dump(prepared);
  ASSERT_EQ(ready["payload"].value("state", ""), "UPDATE_READY") << dump(prepared);
  const std::string entry = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{road-core}";
  ASSERT_EQ(qorv::util::registry::get_registry_string(entry, "DisplayVersion"), "3.5");

  ::setenv("QORV_UPDATE_HOST_REFUSED_WRITES", "current.json", 1);
  const auto failed = run_host({road()[4], road()[5]});
  json outcome = find(failed, "waited", "updater")["payload"];
  EXPECT_EQ(outcome.value("updater", ""), "failed") << dump(failed);
  EXPECT_EQ(outcome["restore"].value("installed", false), true) << dump(failed);
  EXPECT_EQ(outcome["restore"].value("registered", false), true) << dump(failed);
  EXPECT_EQ(qorv::util::registry::get_registry_string(entry, "DisplayVersion"), "3.5");
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt").string()), "build 5\n");

  // The journal names build 6: the next start installs it again, and build 5 cannot go back.
  std::filesystem::remove_all(root.drive_c("ProgramData/VazuDuderUzaz/depots/5"));
  const auto again = run_host({{{"wait", "updater"}, {"timeout_ms", 60000}}});
  ::unsetenv("QORV_UPDATE_HOST_REFUSED_WRITES");
  outcome = find(again, "waited", "updater")["payload"];
  EXPECT_EQ(outcome.value("updater", ""), "failed") << dump(again);
  EXPECT_EQ(outcome.value("resumed", false), true) << dump(again);
  EXPECT_EQ(outcome["restore"].value("installed", true), false) << dump(again);
  EXPECT_EQ(outcome["restore"].value("registered", false), true) << dump(again);
  EXPECT_EQ(qorv::util::registry::get_registry_string(entry, "DisplayVersion"), "3.5");
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// One end of an installation of build 6 over the installed build 5.
struct install_end {
  const char* name;
  bool prepare;               // build 6 prepared (UPDATE_READY) first
  const char* refused;        // state files whose every write fails, as on a full disk
  bool lose_installed;        // build 5's unpacked depot gone, so that it cannot go back
  const char* journal;        // the build a cut installation's journal names at the start; else the install route
  bool drop_next;             // the prepared build dropped before that start
  bool installed;             // the outcome
  bool put_back;              // the outcome's "restore": the installed build's depots went back
  const char* version;        // the version every registration value names afterwards
};
void PrintTo(const install_end& c, std::ostream* os) { *os << c.name; }

class UpdateRoadInstallEnds : public UpdateRoadRecovery, public ::testing::WithParamInterface<install_end> {
 protected:
  const std::string uninstall_entry =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{road-core}";
  const std::vector<std::string> version_keys = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\VazuDuderUzaz",
                                                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\Hestrel"};
  // Every value of the registration that names a build: the uninstall entry's DisplayVersion and
  // the applications' "Version".
  std::vector<std::string> registered() const {
    std::vector<std::string> values{qorv::util::registry::get_registry_string(uninstall_entry, "DisplayVersion")};
    for (const auto& key : version_keys) values.push_back(qorv::util::registry::get_registry_string(key, "Version"));
    return values;
  }
  // What an installation cut part way may have left: every value naming build 6.
  void register_as_cut(const std::string& version) {
    ASSERT_TRUE(qorv::util::registry::set_registry_string(uninstall_entry, "DisplayVersion", version, false));
    for (const auto& key : version_keys)
      ASSERT_TRUE(qorv::util::registry::set_registry_string(key, "Version", version, false));
  }
};

// Whatever the end (done; the record not written; the installed build then not put back either; a
// cut installation found at the next start, its build prepared still, dropped since, or recorded
// already and not put back), every registration value names the build recorded as installed, and
// what could not be put back is in the outcome and, on the install route, in the status.
TEST_P(UpdateRoadInstallEnds, EveryEndLeavesTheInstalledBuildRegistered) {
  const install_end& c = GetParam();
  // The application's key as its main depot leaves it: the installations then register "Version".
  for (const auto& key : version_keys)
    ASSERT_TRUE(qorv::util::registry::set_registry_string(key, "MainAppPath", "C:\\app", true));
  publish(5);
  expect_installed(5);
  if (HasFatalFailure()) return;
  ASSERT_EQ(registered(), std::vector<std::string>(3, "3.5"));
  if (c.prepare) {
    publish(6, 5);
    expect_prepared();
    if (HasFatalFailure()) return;
  }
  const fs::path data = root.drive_c("ProgramData/VazuDuderUzaz");
  if (c.lose_installed) fs::remove_all(data / "depots" / "5");
  if (c.drop_next) fs::remove(data / "next.json");
  if (*c.refused) ::setenv("QORV_UPDATE_HOST_REFUSED_WRITES", c.refused, 1);
  std::vector<json> lines;
  if (*c.journal) {
    register_as_cut("3.6");
    if (HasFatalFailure()) return;
    qorv::test::write_file((data / "update_host_install.json").string(), json({{"build_id", c.journal}}).dump());
    fs::permissions(data / "update_host_install.json", fs::perms(0600));
    lines = run_host({{{"wait", "updater"}, {"timeout_ms", 60000}}});
  } else {
    lines = run_host({road()[4], road()[5], {{"get", "/updates/status"}}});
  }
  ::unsetenv("QORV_UPDATE_HOST_REFUSED_WRITES");
  const json outcome = find(lines, "waited", "updater")["payload"];
  ASSERT_TRUE(outcome.is_object()) << dump(lines);
  EXPECT_EQ(outcome.value("updater", ""), c.installed ? "installed" : "failed") << dump(lines);
  EXPECT_EQ(registered(), std::vector<std::string>(3, c.version)) << dump(lines);
  if (!c.installed) {
    EXPECT_EQ(outcome["restore"].value("installed", !c.put_back), c.put_back) << dump(lines);
    EXPECT_EQ(outcome["restore"].value("registered", false), true) << dump(lines);
  }
  if (*c.journal) return;
  const json status = find(lines, "answer", "/updates/status")["payload"];
  ASSERT_TRUE(status.is_object()) << dump(lines);
  if (c.installed) {
    EXPECT_NE(status.value("state", ""), "UPDATER_ERROR") << dump(lines);
    return;
  }
  EXPECT_EQ(status.value("state", ""), "UPDATER_ERROR") << dump(lines);
  const std::string message = status.value("error_message", "");
  EXPECT_NE(message.find("Build 6 was not installed"), std::string::npos) << message;
  EXPECT_EQ(message.find("could not all be installed again (core)") != std::string::npos, !c.put_back) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UpdateRoadInstallEnds,
    ::testing::Values(
        install_end{"Installed", true, "", false, "", false, true, false, "3.6"},
        install_end{"RecordNotWritten", true, "current.json", false, "", false, false, true, "3.5"},
        install_end{"RecordNotWrittenNorTheInstalledBuildPutBack", true, "current.json", true, "", false, false, false,
                    "3.5"},
        install_end{"CutThenStillPreparedAndTheRecordNotWritten", true, "current.json", false, "6", false, false, true,
                    "3.5"},
        install_end{"CutThenItsBuildDropped", true, "", false, "6", true, false, true, "3.5"},
        install_end{"CutAfterTheRecordNorTheInstalledBuildPutBack", false, "", true, "5", false, false, false, "3.5"}),
    [](const ::testing::TestParamInfo<install_end>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// One state file of an installation's end that cannot be written, as on a full disk.
struct full_disk_end {
  const char* name;
  const char* refused;        // a state file whose every write fails
  std::uint64_t room;         // else the room left: no file grows past this many bytes
  bool lose_installed;        // build 5's unpacked depot gone as well, so that it cannot go back
  int recorded;               // the build recorded as installed after the failed end
  bool then_cut_and_dropped;  // then the entry as an installation cut part way leaves it, and build 6 dropped
};
void PrintTo(const full_disk_end& c, std::ostream* os) { *os << c.name; }

// While it lives, no file the processes this one starts write may grow past `room` bytes (a file
// size limit, which children inherit, with its signal ignored), as on a disk with that room left;
// a room of 0 leaves the limit as it is.
class little_room {
 public:
  explicit little_room(rlim_t room) {
    if (room == 0 || ::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = room;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    EXPECT_TRUE(set_) << "no file size limit to stand for a full disk";
  }
  ~little_room() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    if (previous_ != SIG_ERR) ::signal(SIGXFSZ, previous_);
  }
  little_room(const little_room&) = delete;
  little_room& operator=(const little_room&) = delete;

 private:
  rlimit saved_{};
  bool set_ = false;
  void (*previous_)(int) = SIG_ERR;
};

// An installed build whose uninstall entry's every value names it, read as the machine holds it.
class UninstallEntryNaming : public UpdateRoadRecovery {
 protected:
  // The core depot's manifest of build `build`: every value of its product's uninstall entry but
  // the flags names the build ("b5", "3.5").
  static json manifest(int build) {
    const std::string b = "b" + std::to_string(build);
    return {{"installer",
             {{"product",
               {{"guid", "{road-core}"},
                {"name", "Road Core " + b},
                {"publisher", "Road Publisher " + b},
                {"icon", "C:\\Program Files\\VazuDuderUzaz\\" + b + ".ico"},
                {"link_about", "https://about.example/" + b},
                {"link_help", "https://help.example/" + b}}},
              {"uninstaller", {{"executable", "C:\\Program Files\\VazuDuderUzaz\\uninstall-" + b + ".exe"}, {"arguments", {"--" + b}}}},
              {"files", json::array({{{"source", "app"}, {"destination", "{backend_root}"}}})}}}};
  }
  // Every value of the entry as build `build`'s installation writes it, written here as an
  // installation cut part way leaves it.
  static void register_as_cut(int build) {
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{road-core}";
    const json product = manifest(build)["installer"]["product"];
    const std::string b = "b" + std::to_string(build);
    const std::pair<const char*, std::string> strings[] = {
        {"DisplayName", product["name"]},
        {"DisplayVersion", "3." + std::to_string(build)},
        {"Publisher", product["publisher"]},
        {"DisplayIcon", product["icon"]},
        {"URLInfoAbout", product["link_about"]},
        {"HelpLink", product["link_help"]},
        {"UninstallString", "\"C:\\Program Files\\VazuDuderUzaz\\uninstall-" + b + ".exe\" --" + b + " --full --shadow"}};
    for (const auto& [name, text] : strings) ASSERT_TRUE(qorv::util::registry::set_registry_string(key, name, text, false));
  }
  void publish_named(int build, int old_build = 0) {
    json recipe = site_recipe(build, old_build);
    recipe["depots"][0]["files"][0]["data_hex"] = hex_of(manifest(build).dump());
    if (old_build) recipe["depots"][0]["old_files"][0]["data_hex"] = hex_of(manifest(old_build).dump());
    serve(qorv::test::make_update_site(recipe));
  }

  // Every value of the uninstall entry, as machine_state.py reads the registry: its name, then the
  // text of a string or the digits of a number.
  std::map<std::string, std::string> entry() const {
    const std::string key = "machine\\software\\microsoft\\windows\\currentversion\\uninstall\\{road-core}\\";
    std::map<std::string, std::string> values;
    const json state = machine_state();
    if (!state.is_object()) return values;
    for (const auto& [path, typed] : state["registry"].items()) {
      std::string lower = path;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind(key, 0) != 0) continue;
      const std::string hex = typed[1].get<std::string>();
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      std::string text;
      if (typed[0].get<int>() == 4 && bytes.size() == 4) {
        text = std::to_string(static_cast<std::uint8_t>(bytes[0]) | static_cast<std::uint8_t>(bytes[1]) << 8 |
                              static_cast<std::uint8_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3])) << 24);
      } else {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
          if (bytes[i] != '\0' || bytes[i + 1] != '\0') text += bytes[i];  // UTF-16LE of ASCII
      }
      values[path.substr(key.size())] = text;
    }
    return values;
  }

  // What in the entry does not name build `build` (empty when all of it does): the version, the
  // two flags, and every other value naming it and not the other build.
  std::string not_naming(int build) const {
    const auto values = entry();
    std::string wrong = values.size() == 9 ? "" : std::to_string(values.size()) + " values; ";
    const std::string b = "b" + std::to_string(build);
    const std::string other = "b" + std::to_string(build == 5 ? 6 : 5);
    for (const auto& [name, text] : values) {
      bool right = false;
      if (name == "DisplayVersion") right = text == "3." + std::to_string(build);
      else if (name == "NoModify" || name == "NoRepair") right = text == "1";
      else right = text.find(b) != std::string::npos && text.find(other) == std::string::npos;
      if (!right) wrong += name + "=" + text + "; ";
    }
    return wrong;
  }
};

class UpdateRoadFullDiskEnds : public UninstallEntryNaming, public ::testing::WithParamInterface<full_disk_end> {};

// Build 6 is prepared over the installed build 5; its installation ends with one state file of
// the end that cannot be written: the updater's journal, the record of the installed build, the
// prepared build's file, or the depot's own files on a disk with little room (build 5's too, as it
// goes back). After the failed end, every value of the product's uninstall entry names the build
// recorded as installed, also when build 5's depots could not go back; a start with room then
// installs build 6 and the entry names it, every value.
TEST_P(UpdateRoadFullDiskEnds, TheUninstallEntryNamesTheRecordedBuildAndAStartWithRoomEndsConsistent) {
  const full_disk_end& c = GetParam();
  publish_named(5);
  expect_installed(5);
  if (HasFatalFailure()) return;
  ASSERT_EQ(not_naming(5), "");
  publish_named(6, 5);
  expect_prepared();
  if (HasFatalFailure()) return;

  const fs::path data = root.drive_c("ProgramData/VazuDuderUzaz");
  if (c.lose_installed) fs::remove_all(data / "depots" / "5");
  if (*c.refused) ::setenv("QORV_UPDATE_HOST_REFUSED_WRITES", c.refused, 1);
  std::vector<json> failed;
  {
    const little_room disk(c.room);
    failed = run_host({road()[4], road()[5], {{"get", "/updates/status"}}});
  }
  ::unsetenv("QORV_UPDATE_HOST_REFUSED_WRITES");
  const json outcome = find(failed, "waited", "updater")["payload"];
  ASSERT_TRUE(outcome.is_object()) << dump(failed);
  EXPECT_EQ(outcome.value("updater", ""), "failed") << dump(failed);
  EXPECT_EQ(not_naming(c.recorded), "") << dump(failed);
  const json status = find(failed, "answer", "/updates/status")["payload"];
  EXPECT_EQ(status.value("state", ""), "UPDATER_ERROR") << dump(failed);
  EXPECT_NE(status.value("error_message", "").find("Build 6 was not installed"), std::string::npos) << dump(failed);

  if (c.then_cut_and_dropped) {
    // The journal the failed end left names build 6; the entry is as a cut installation of it
    // leaves it, and the build is dropped before the start: build 5 stays, its depots cannot go
    // back, and every value of the entry is put back as it was before build 6's installation.
    ASSERT_TRUE(fs::exists(data / "update_host_install.json"));
    register_as_cut(6);
    if (HasFatalFailure()) return;
    ASSERT_EQ(not_naming(6), "");
    fs::remove(data / "next.json");
    const auto again = run_host({{{"wait", "updater"}, {"timeout_ms", 60000}}});
    const json resumed = find(again, "waited", "updater")["payload"];
    ASSERT_TRUE(resumed.is_object()) << dump(again);
    EXPECT_EQ(resumed.value("updater", ""), "failed") << dump(again);
    EXPECT_EQ(resumed["restore"].value("installed", true), false) << dump(again);
    EXPECT_EQ(resumed["restore"].value("registered", false), true) << dump(again);
    EXPECT_EQ(not_naming(5), "") << dump(again);
    EXPECT_FALSE(fs::exists(data / "update_host_install.json"));
    return;
  }

  // With room again: a journal left is finished at the start, else the install route installs.
  const bool noted = fs::exists(data / "update_host_install.json");
  const auto again = noted ? run_host({{{"wait", "updater"}, {"timeout_ms", 60000}}})
                           : run_host({road()[4], road()[5]});
  const json done = find(again, "waited", "updater")["payload"];
  ASSERT_TRUE(done.is_object()) << dump(again);
  EXPECT_EQ(done.value("updater", ""), "installed") << dump(again);
  EXPECT_EQ(not_naming(6), "") << dump(again);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt").string()), "build 6\n");
  EXPECT_FALSE(fs::exists(data / "update_host_install.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UpdateRoadFullDiskEnds,
    ::testing::Values(
        full_disk_end{"JournalNotWritten", "update_host_install.json", 0, false, 5, false},
        full_disk_end{"RecordNotWritten", "current.json", 0, false, 5, false},
        full_disk_end{"RecordNotWrittenNorTheInstalledBuildPutBack", "current.json", 0, true, 5, false},
        full_disk_end{"RecordNotWrittenThenCutAndDropped", "current.json", 0, true, 5, true},
        full_disk_end{"PreparedBuildNotClearedOnceRecorded", "next.json", 0, false, 6, false},
        // As on a disk with 48 KiB left: neither build's depot fits, and no registry write goes through.
        full_disk_end{"LittleRoomForAnything", "", 48 << 10, false, 5, false}),
    [](const ::testing::TestParamInfo<full_disk_end>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// The registry's disk filling at one write of an installation of build 6 over build 5.
struct registry_full_at {
  const char* name;
  int write;          // the installation's registry write (from 1) from which every one fails
  bool reached;       // the installation makes that many writes: it fails there
};
void PrintTo(const registry_full_at& c, std::ostream* os) { *os << c.name; }

class UpdateRoadRegistryFullAt : public UninstallEntryNaming, public ::testing::WithParamInterface<registry_full_at> {
 protected:
  const std::vector<std::string> version_keys = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\VazuDuderUzaz",
                                                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\Hestrel"};
  // What of the registration does not name build `build`: the uninstall entry's values and both
  // applications' "Version".
  std::string registered_other_than(int build) const {
    std::string wrong = not_naming(build);
    for (const auto& key : version_keys) {
      const std::string version = qorv::util::registry::get_registry_string(key, "Version");
      if (version != "3." + std::to_string(build)) wrong += key + " Version=" + version + "; ";
    }
    return wrong;
  }
};

// The registry's disk fills at each write the installation of build 6 makes (every write from that
// one on fails, as on a full disk): whatever the write, the registration names build 6 exactly when
// the installation says it succeeded, every value of the uninstall entry and both "Version" values,
// and after a failure the build installed before (5), never a mix. A start with room then
// installs build 6 and registers it whole.
TEST_P(UpdateRoadRegistryFullAt, TheRegistrationNamesTheNewBuildExactlyWhenItsInstallationSucceeded) {
  const registry_full_at& c = GetParam();
  for (const auto& key : version_keys)
    ASSERT_TRUE(qorv::util::registry::set_registry_string(key, "MainAppPath", "C:\\app", true));
  publish_named(5);
  expect_installed(5);
  if (HasFatalFailure()) return;
  ASSERT_EQ(registered_other_than(5), "");
  publish_named(6, 5);
  expect_prepared();
  if (HasFatalFailure()) return;

  ::setenv("QORV_UPDATE_HOST_REGISTRY_FULL_AT", std::to_string(c.write).c_str(), 1);
  const auto lines = run_host({road()[4], road()[5], {{"get", "/updates/status"}}});
  ::unsetenv("QORV_UPDATE_HOST_REGISTRY_FULL_AT");
  const json outcome = find(lines, "waited", "updater")["payload"];
  ASSERT_TRUE(outcome.is_object()) << dump(lines);
  EXPECT_EQ(outcome.value("registry_full", !c.reached), c.reached) << dump(lines);
  const bool installed = outcome.value("updater", "") == "installed";
  EXPECT_EQ(installed, !outcome.value("registry_full", false)) << dump(lines);
  EXPECT_EQ(registered_other_than(installed ? 6 : 5), "") << dump(lines);
  const fs::path journal = root.drive_c("ProgramData/VazuDuderUzaz/update_host_install.json");
  EXPECT_EQ(fs::exists(journal), !installed);
  if (installed) return;
  const json status = find(lines, "answer", "/updates/status")["payload"];
  EXPECT_EQ(status.value("state", ""), "UPDATER_ERROR") << dump(lines);
  EXPECT_NE(status.value("error_message", "").find("registration could not be written"), std::string::npos)
      << dump(lines);

  const auto again = run_host({{{"wait", "updater"}, {"timeout_ms", 60000}}});
  const json done = find(again, "waited", "updater")["payload"];
  ASSERT_TRUE(done.is_object()) << dump(again);
  EXPECT_EQ(done.value("updater", ""), "installed") << dump(again);
  EXPECT_EQ(registered_other_than(6), "") << dump(again);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt").string()), "build 6\n");
  EXPECT_FALSE(fs::exists(journal));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, UpdateRoadRegistryFullAt,
    ::testing::Values(registry_full_at{"First", 1, true}, registry_full_at{"Second", 2, false},
                      registry_full_at{"Third", 3, false}, registry_full_at{"Fourth", 4, false}),
    [](const ::testing::TestParamInfo<registry_full_at>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::updates::test
