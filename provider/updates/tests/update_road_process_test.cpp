// The update road as processes: the update host (the updates endpoint with the real pipeline,
// downloader and installer) on a temporary machine root, driven through its routes by a script,
// against the HTTPS test server publishing signed builds. What the installer put on the machine is
// read back from the files and installation.json. Covered: a first install, an update by delta,
// the fall-backs to xz and to the whole depot, a depot broken off mid-body, and a depot that the
// build's feature configuration keeps for another region.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/command.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"

namespace qorv::updates::test {
namespace {

using nlohmann::json;

const std::string UPDATE_PATH = "/pipeline/v2/update/ambitplus4/win/public";
const std::string ACCESS_GROUP = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The files of build `build` of the "core" depot: a manifest that installs app/ into the product
// folder, and a payload of which one block changes from build to build.
json core_files(int build) {
  const json manifest = {{"installer",
                          {{"product", {{"guid", "{road-core}"}, {"name", "Road Core"}}},
                           {"files", json::array({{{"source", "app"}, {"destination", "{backend_root}"}}})}}}};
  std::string payload;
  for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i) + (i == 777 ? " build " + std::to_string(build) : "") + "\n";
  return json::array({{{"name", "manifest.json"}, {"mode", 420}, {"data_hex", hex_of(manifest.dump())}},
                      {{"name", "app/readme.txt"}, {"mode", 420}, {"data_hex", hex_of("build " + std::to_string(build) + "\n")}},
                      {{"name", "app/payload.txt"}, {"mode", 420}, {"data_hex", hex_of(payload)}}});
}

class UpdateRoadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installations ask a brand service; a port nobody serves answers the default brand at once.
    ::setenv("QORV_BRAND_ENDPOINT", "http://127.0.0.1:9/brand", 1);
    // A depot broken off mid-body is fetched again after 10 ticks: 10 ms each, not a second.
    ::setenv("QORV_DOWNLOAD_RETRY_TICK_MS", "10", 1);
    server.trust_in(root.path());
    // Deltas are on, as the service's feature cache may say.
    qorv::test::write_file(root.drive_c("ProgramData/VazuDuderUzaz/features_cache.json").string(),
                           R"({"featureFlags": ["xdelta_enabled"]})");
    std::filesystem::permissions(root.drive_c("ProgramData/VazuDuderUzaz/features_cache.json"),
                                 std::filesystem::perms(0644));
  }
  void TearDown() override {
    ::unsetenv("QORV_BRAND_ENDPOINT");
    ::unsetenv("QORV_DOWNLOAD_RETRY_TICK_MS");
  }

  // Publishes build `build` (deltas against `old_build` when given); `change` edits the routes.
  json publish(int build, int old_build = 0, json more_depots = json::array()) {
    json depot = {{"name", "core"}, {"files", core_files(build)}, {"details_extra", {{"required", true}}}};
    if (old_build) depot["old_files"] = core_files(old_build);
    json depots = json::array({depot});
    for (auto& d : more_depots) depots.push_back(d);
    json site = qorv::test::make_update_site(
        {{"out", (server.folder() / ("site" + std::to_string(build))).string()},
         {"update_path", UPDATE_PATH},
         {"sign", true},
         {"build_id", build},
         {"version", "3." + std::to_string(build)},
         {"access_group", ACCESS_GROUP},
         {"groups", json::array({{{"uuid", ACCESS_GROUP}, {"lastModified", 1}, {"keys", json::array({{{"name", "k1"}, {"version", 1}, {"lastModified", "1"}, {"key", "m"}}})}}})},
         {"depots", depots}});
    routes = site["routes"];
    server.set_routes(routes);
    // The machine trusts the signing key of the latest site, from the key folder.
    qorv::test::write_file((root.path() / "trust" / "update-keys" / "ambitplus.pem").string(),
                           site["public_key"].get<std::string>());
    return site;
  }

  // Runs the host over `script` and answers its output lines.
  std::vector<json> run_host(const std::vector<json>& script, int* exit_code = nullptr) {
    std::string input;
    for (const auto& line : script) input += line.dump() + "\n";
    const auto result = qorv::test::run_command({QORV_UPDATE_HOST, "--pipeline-host", server.url("")}, input);
    if (exit_code) *exit_code = result.exit_code;
    std::vector<json> lines;
    std::istringstream out(result.out);
    std::string text;
    while (std::getline(out, text)) {
      auto line = json::parse(text, nullptr, false);
      if (!line.is_discarded()) lines.push_back(std::move(line));
    }
    return lines;
  }

  // Check, download, install, then the pipeline reloaded as after the service's restart.
  static std::vector<json> road() {
    return {{{"set", "/updates/check_now"}},
            {{"wait", "/updates/status"}, {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES"}}, {"timeout_ms", 60000}},
            {{"set", "/updates/download"}},
            {{"wait", "/updates/status"}, {"state", {"UPDATE_READY", "UPDATER_ERROR"}}, {"timeout_ms", 60000}},
            {{"set", "/updates/install"}, {"type", "qorv.protocol.updates.InstallUpdate"}, {"payload", {{"is_automatic", false}}}},
            {{"wait", "updater"}, {"timeout_ms", 60000}},
            {{"set", "/updates/reset"}},
            {{"get", "/updates/info"}}};
  }

  static json find(const std::vector<json>& lines, const std::string& key, const std::string& value) {
    for (const auto& l : lines)
      if (l.value(key, "") == value) return l;
    return nullptr;
  }
  std::string tree() const {
    std::string text;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
      if (e.is_regular_file()) text += e.path().string() + "\n";
    return text;
  }
  static std::string dump(const std::vector<json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    return text;
  }

  // Runs the road and checks that build `build` ended installed.
  void expect_installed(int build) {
    int code = -1;
    const auto lines = run_host(road(), &code);
    ASSERT_EQ(code, 0) << dump(lines);
    const auto updater = find(lines, "waited", "updater");
    ASSERT_TRUE(updater.is_object() && updater["ok"].get<bool>()) << dump(lines);
    EXPECT_EQ(updater["payload"].value("updater", ""), "installed") << dump(lines);
    EXPECT_EQ(updater["payload"].value("build_id", ""), std::to_string(build));
    const auto info = find(lines, "answer", "/updates/info");
    ASSERT_TRUE(info.is_object()) << dump(lines);
    EXPECT_EQ(info["payload"].value("build_id", ""), std::to_string(build)) << dump(lines);
    const auto readme = root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt");
    ASSERT_TRUE(std::filesystem::exists(readme)) << tree() << dump(lines);
    EXPECT_EQ(qorv::test::read_file(readme.string()), "build " + std::to_string(build) + "\n");
    const auto record = json::parse(
        qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/installation.json").string()), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_NE(record.dump().find("readme.txt"), std::string::npos) << record.dump();
  }

  // Requests the server received for the core depot, by the form asked for.
  std::map<std::string, size_t> depot_requests() {
    std::map<std::string, size_t> counts;
    for (const auto& r : server.requests()) {
      const auto path = r.value("path", "");
      if (path.rfind("/depots/core", 0) != 0) continue;
      const auto rest = path.substr(std::string("/depots/core").size());
      counts[rest.rfind(".delta-", 0) == 0 ? "delta" : rest == ".xz" ? "xz" : rest.empty() ? "plain" : rest]++;
    }
    return counts;
  }

  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  json routes;
};

TEST_F(UpdateRoadProcess, FirstInstallThenUpToDate) {
  publish(1);
  expect_installed(1);
  EXPECT_EQ(depot_requests()["xz"], 1u) << json(server.requests()).dump();
  EXPECT_EQ(depot_requests()["plain"], 0u);

  // A second host on the same machine root finds nothing new.
  int code = -1;
  const auto lines = run_host({{{"set", "/updates/check_now"}},
                               {{"wait", "/updates/status"},
                                {"state", {"NO_UPDATES", "FEATURE_KEYS_AVAILABLE", "UPDATE_AVAILABLE", "UPDATER_ERROR"}},
                                {"timeout_ms", 60000}},
                               {{"get", "/updates/info"}}},
                              &code);
  ASSERT_EQ(code, 0) << dump(lines);
  // The offered build is the installed one (its key group may still be read again).
  const auto state = find(lines, "waited", "/updates/status")["payload"].value("state", "");
  EXPECT_TRUE(state == "NO_UPDATES" || state == "FEATURE_KEYS_AVAILABLE") << dump(lines);
  EXPECT_EQ(find(lines, "answer", "/updates/info")["payload"].value("build_id", ""), "1");
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// Build 2 after build 1, with the forms the server offers changed: which forms the road asks for.
struct update_case {
  std::string name;
  std::vector<std::string> removed;  // suffixes of "/depots/core" no longer served
  std::string dropped;               // suffix whose first answer breaks off mid-body, or empty
  std::map<std::string, size_t> expected;
};

class UpdateRoadForms : public UpdateRoadProcess, public ::testing::WithParamInterface<update_case> {};

TEST_P(UpdateRoadForms, UpdateEndsInstalled) {
  const auto& c = GetParam();
  publish(1);
  expect_installed(1);
  if (HasFatalFailure()) return;
  const auto before = depot_requests();

  publish(2, 1);
  for (auto it = routes.begin(); it != routes.end();) {
    bool gone = false;
    for (const auto& suffix : c.removed) gone = gone || it.key().rfind("/depots/core" + suffix, 0) == 0;
    it = gone ? routes.erase(it) : std::next(it);
  }
  if (!c.dropped.empty()) {
    // The script counts the requests of the server's life: those of build 1 are answered whole.
    json script = json::array();
    for (size_t i = 0; i < before.count(c.dropped.substr(1)) * before.at(c.dropped.substr(1)); ++i) script.push_back(json::object());
    script.push_back({{"close_after", 100}});
    script.push_back(json::object());
    routes["/depots/core" + c.dropped]["script"] = script;
  }
  server.set_routes(routes);
  expect_installed(2);

  auto after = depot_requests();
  for (const auto& [form, n] : before) after[form] -= n;
  // Which forms were asked for; a form refused with 404 may be asked twice, a broken one must be.
  std::map<std::string, size_t> asked;
  for (const auto& [form, n] : after) {
    if (n != 0) asked[form] = c.expected.count(form) && c.expected.at(form) > 1 ? n : 1;
  }
  EXPECT_EQ(asked, c.expected) << json(server.requests()).dump();
}

// The reinstall route goes through the installer adapter to the real installer.
TEST_F(UpdateRoadProcess, ReinstallRouteRestoresAnInstalledDepotsFiles) {
  publish(1);
  expect_installed(1);
  if (HasFatalFailure()) return;
  const auto readme = root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt");
  std::filesystem::remove(readme);
  int code = -1;
  const auto lines = run_host({{{"set", "/updates/depot/reinstall"},
                                {"type", "qorv.protocol.updates.Depot.Reinstall"},
                                {"payload", {{"name", "core"}, {"build_id", "1"}}}},
                               {{"set", "/updates/depot/reinstall"},
                                {"type", "qorv.protocol.updates.Depot.Reinstall"},
                                {"payload", {{"name", "core"}, {"build_id", "7"}}}}},
                              &code);
  ASSERT_EQ(code, 0) << dump(lines);
  std::vector<json> answers;
  for (const auto& l : lines)
    if (l.contains("answer")) answers.push_back(l);
  ASSERT_EQ(answers.size(), 2u) << dump(lines);
  EXPECT_TRUE(answers[0]["ok"].get<bool>()) << dump(lines);
  EXPECT_FALSE(answers[1]["ok"].get<bool>()) << "a build that is not there: " << dump(lines);
  ASSERT_TRUE(std::filesystem::exists(readme)) << tree();
  EXPECT_EQ(qorv::test::read_file(readme.string()), "build 1\n");
}

// A depot that the build's feature configuration allows only in another region is never fetched
// nor installed; the rest of the build is.
TEST_F(UpdateRoadProcess, DepotOfAnotherRegionIsLeftOut) {
  const json features = json::parse(R"({"configurations": [{"name": "cn-only",
      "conditions": {"region": {"type": "ALLOW", "codes": ["CN"]}},
      "actions": {"conditional_depots": ["cn_extra"]}}]})");
  const json cn_manifest = json::parse(R"({"installer": {"product": {"guid": "{road-cn}", "name": "Road CN"},
      "files": [{"source": "cn", "destination": "{backend_root}"}]}})");
  publish(1, 0,
          json::array({{{"name", "features_config"},
                        {"files", json::array({{{"name", "features.json"}, {"mode", 420}, {"data_hex", hex_of(features.dump())}}})}},
                       {{"name", "cn_extra"},
                        {"details_extra", {{"required", true}}},
                        {"files", json::array({{{"name", "manifest.json"}, {"mode", 420}, {"data_hex", hex_of(cn_manifest.dump())}},
                                               {{"name", "cn/cn.txt"}, {"mode", 420}, {"data_hex", hex_of("cn\n")}}})}}}));
  expect_installed(1);
  EXPECT_FALSE(server.requests("/depots/features_config.xz").empty()) << "the configuration was read";
  for (const auto& r : server.requests())
    EXPECT_EQ(r.value("path", "").rfind("/depots/cn_extra", 0), std::string::npos) << r.dump();
  EXPECT_FALSE(std::filesystem::exists(root.drive_c("Program Files/VazuDuderUzaz/cn/cn.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UpdateRoadForms,
    ::testing::Values(update_case{"delta", {}, "", {{"delta", 1}}},
                      update_case{"delta_missing_then_xz", {".delta-"}, "", {{"delta", 1}, {"xz", 1}}},
                      update_case{"xz_missing_then_plain", {".delta-", ".xz"}, "", {{"delta", 1}, {"xz", 1}, {"plain", 1}}},
                      update_case{"dropped_mid_depot_then_retried", {".delta-"}, ".xz", {{"delta", 1}, {"xz", 2}}}),
    [](const ::testing::TestParamInfo<update_case>& info) { return info.param.name; });

}  // namespace
}  // namespace qorv::updates::test
