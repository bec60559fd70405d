// The update road as processes: the update host (the updates endpoint with the real pipeline,
// downloader and installer) on a temporary machine root, driven through its routes by a script,
// against the HTTPS test server publishing signed builds. What the installer put on the machine is
// read back from the files and installation.json. Covered: a first install, an update by delta,
// the fall-backs to xz and to the whole depot, a depot broken off mid-body, and a depot that the
// build's feature configuration keeps for another region.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include "update_road_support.h"

namespace qorv::updates::test {
namespace {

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
  // The offered build is the installed one and its keys are the ones already held.
  const auto state = find(lines, "waited", "/updates/status")["payload"].value("state", "");
  EXPECT_EQ(state, "NO_UPDATES") << dump(lines);
  EXPECT_EQ(find(lines, "answer", "/updates/info")["payload"].value("build_id", ""), "1");
}

// Each read of the host, with the host stopped for longer than the read's old bound, then continued:
// its ready line and a file it writes as it starts, its log (stopped before it ran:
// QORV_TEST_STOP_AT_START), and a request's answer (stopped once ready, the request sent). A slowed
// host is read all the same.
TEST_F(UpdateRoadProcess, EachReadOfTheHostHoldsWhenItIsStoppedPastItsOldBound) {
  // A request's old bound was its own wait and 30 s; this one asks for a wait of 1 s.
  constexpr auto kOldBound = std::chrono::seconds(31);
  const auto hold = kOldBound + std::chrono::seconds(5);
  ASSERT_LT(hold, qorv::test::hung_bound());
  // The reads, side by side, while the host is held; whether each came.
  const auto held_reads = [&](const std::vector<std::function<bool()>>& reads) {
    std::vector<std::future<bool>> came;
    for (const auto& read : reads) came.push_back(std::async(std::launch::async, read));
    const auto from = std::chrono::steady_clock::now();
    const auto held = qorv::test::hold_stopped_children(
        [&] {
          return std::all_of(came.begin(), came.end(), [](auto& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
          });
        },
        hold);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_GT(std::chrono::steady_clock::now() - from, hold);
    std::vector<bool> out;
    for (auto& f : came) out.push_back(f.get());
    return out;
  };
  const auto log = server.folder() / "host.log";
  ::setenv("QORV_TEST_STOP_AT_START", "1", 1);
  host_process host(host_command(), log.string());
  ::unsetenv("QORV_TEST_STOP_AT_START");
  ASSERT_TRUE(host.running());
  const auto started = held_reads({[&] { return !host.until("ready").is_null(); },
                                   [&] { return until_read([&] { return !qorv::test::read_file(log.string()).empty(); }); }});
  EXPECT_TRUE(started[0]) << "its ready line";
  EXPECT_TRUE(started[1]) << "its log";
  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
  json answer;
  EXPECT_TRUE(held_reads({[&] {
    answer = host.request({{"get", "/updates/status"}, {"timeout_ms", 1000}});
    return answer.is_object() && answer.value("answer", "") == "/updates/status";
  }})[0]) << "a request's answer: " << answer;
  host.close_input();
  EXPECT_EQ(host.wait(), 0) << host.other_output();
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

// Two hosts on one machine root, as the service and the updater are: while the first runs with
// build 1 loaded, the second installs build 2. A reinstall of build 1 in the first is refused (its
// view is stale), and a reinstall of build 2 there installs build 2's files.
TEST_F(UpdateRoadProcess, ReinstallInASecondHostFollowsTheBuildTheFirstInstalled) {
  publish(1);
  expect_installed(1);
  if (HasFatalFailure()) return;
  host_process stale(host_command(), (server.folder() / "stale.log").string());
  ASSERT_TRUE(stale.running());
  ASSERT_FALSE(stale.until("ready").is_null());
  publish(2, 1);
  expect_installed(2);
  if (HasFatalFailure()) return;
  const auto readme = root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt");
  const auto reinstall = [&](const std::string& build) {
    return stale.request({{"set", "/updates/depot/reinstall"},
                          {"type", "qorv.protocol.updates.Depot.Reinstall"},
                          {"payload", {{"name", "core"}, {"build_id", build}}}});
  };
  const json old_build = reinstall("1");
  ASSERT_TRUE(old_build.is_object());
  EXPECT_FALSE(old_build.value("ok", true)) << old_build.dump();
  EXPECT_EQ(qorv::test::read_file(readme.string()), "build 2\n");
  std::filesystem::remove(readme);
  const json new_build = reinstall("2");
  ASSERT_TRUE(new_build.is_object());
  EXPECT_TRUE(new_build.value("ok", false)) << new_build.dump();
  EXPECT_EQ(qorv::test::read_file(readme.string()), "build 2\n");
  stale.close_input();
  EXPECT_EQ(stale.wait(), 0);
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
