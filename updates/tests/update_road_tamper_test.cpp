// What a hostile or broken update server can serve, through the update host: with build 5
// installed, build 6 is offered in a tampered form (test_support/update_server/tamper_site.py, one
// site variant per case). Each must be refused before anything of it is unpacked or run: the
// installed build stays as it was (files, registry values, installation.json, current.json), no
// file of build 6 is unpacked and nothing of it enters the depot cache (but what a case names as
// sound and verified), and the error state with its code is on GET "/updates/status" and in the
// status broadcast.

#include <future>
#include <set>

#include "test_support/build_paths.h"
#include "update_road_support.h"
#include "utils/string/string_utils.h"

namespace qorv::updates::test {
namespace {

namespace fs = std::filesystem;

struct tamper_case {
  std::string name;        // tamper_site.py's case
  std::set<int> codes;     // the error codes the status may carry
  bool fetches_depot;      // whether the depot is asked for at all
  json more = json::object();  // more fields of the request to tamper_site.py
  bool cached = false;          // a capsule that verified may stay in the cache
  bool others_unpacked = false; // the build's sound depots may be unpacked (not the tampered one)
};

class UpdateRoadTamper : public UpdateRoadProcess {
 protected:
  // Builds 5 (installed) and 6 (offered, deltas against 5), signed by one key the machine trusts.
  void install_build_5() {
    const fs::path key = server.folder() / "signer.pem";
    ASSERT_EQ(qorv::test::run_command({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                       "-out", key.string()})
                  .exit_code,
              0);
    installed_recipe = site_recipe(5);
    offered_recipe = site_recipe(6, 5);
    installed_recipe["signing_key"] = offered_recipe["signing_key"] = key.string();
    auto installed = std::async(std::launch::async, [&] { return qorv::test::make_update_site(installed_recipe); });
    auto offered = std::async(std::launch::async, [&] { return qorv::test::make_update_site(offered_recipe); });
    installed_site = installed.get();
    offered_site = offered.get();
    serve(installed_site);
    expect_installed(5);
    if (HasFatalFailure()) return;
    kept = kept_dir.path() / "installed";
    fs::copy(root.path(), kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  void restore_build_5() {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    fs::copy(kept, root.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  json tampered_routes(const std::string& name, const json& more = json::object()) {
    json request = {{"case", name},
                          {"out", (server.folder() / ("tamper-" + name)).string()},
                          {"recipe", offered_recipe},
                          {"site", offered_site},
                          {"installed_recipe", installed_recipe},
                          {"installed_site", installed_site},
                          {"off_host", "https://localhost:" + std::to_string(server.https_port())}};
    request.update(more);
    const auto result = qorv::test::run_command(
        {qorv::build::system_python, std::string(qorv::build::source_dir) + "/test_support/update_server/tamper_site.py"}, request.dump());
    const json out = json::parse(result.out, nullptr, false);
    return result.exit_code == 0 && out.is_object() ? out["routes"] : json(nullptr);
  }

  // Check now and, when something is offered, download: the host's status at the end and every
  // line it wrote.
  json offer(std::vector<json>& lines) {
    host_process host(host_command(), log.string());
    if (!host.running() || host.until("ready").is_null()) return nullptr;
    const auto state_of = [](const json& line) {
      return line.is_object() && line["payload"].is_object() ? line["payload"].value("state", "") : std::string();
    };
    host.request({{"set", "/updates/check_now"}});
    const std::string checked = state_of(host.request(
        {{"wait", "/updates/status"}, {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES", "FEATURE_KEYS_AVAILABLE"}}, {"timeout_ms", 60000}}));
    if (checked == "UPDATE_AVAILABLE") {
      // The pipeline starts the download by itself after the check, and a depot refused at once (a
      // cached copy checked on the spot) may be broadcast before this request is read: the wait
      // counts every broadcast after the check's.
      host.request({{"set", "/updates/download"}});
      const json ended = host.request({{"wait", "/updates/status"},
                                       {"state", {"UPDATE_READY", "UPDATER_ERROR"}},
                                       {"since", "last wait"},
                                       {"timeout_ms", download_wait_ms}});
      EXPECT_TRUE(ended.is_object() && ended.value("ok", false)) << "the download's end was not seen: " << ended;
    }
    const json status = host.request({{"get", "/updates/status"}});
    host.close_input();
    host.wait();
    lines = host.lines();
    return status;
  }

  void expect_refused(const tamper_case& c) {
    SCOPED_TRACE(c.name);
    restore_build_5();
    const json before = machine_state();
    ASSERT_TRUE(before.is_object());
    const json tampered = tampered_routes(c.name, c.more);
    ASSERT_TRUE(tampered.is_object()) << "the site variant was not made";
    server.set_routes(tampered);
    const auto depot_asks = depot_requests();

    std::vector<json> lines;
    const json status = offer(lines);
    ASSERT_TRUE(status.is_object()) << dump(lines) << qorv::test::read_file(log.string());
    EXPECT_EQ(status["payload"].value("state", ""), "UPDATER_ERROR") << dump(lines);
    const int code = status["payload"].value("error_code", 0);
    EXPECT_EQ(c.codes.count(code), 1u) << code << "\n" << dump(lines);
    bool broadcast = false;
    for (const auto& l : lines)
      broadcast = broadcast || (l.value("broadcast", "") == "/updates/status" && l["payload"].is_object() &&
                                l["payload"].value("state", "") == "UPDATER_ERROR" && l["payload"].value("error_code", 0) == code);
    EXPECT_TRUE(broadcast) << "the error was not broadcast\n" << dump(lines);
    EXPECT_EQ(depot_requests() != depot_asks, c.fetches_depot) << json(server.requests()).dump();

    // The installed build is untouched; nothing of build 6 is unpacked or cached.
    const json after = machine_state();
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["files"], before["files"]);
    EXPECT_EQ(after["registry"], before["registry"]);
    EXPECT_EQ(after["records"]["installation.json"], before["records"]["installation.json"]);
    EXPECT_EQ(after["records"]["current.json"], before["records"]["current.json"]);
    if (c.others_unpacked) {
      for (const auto& file : after["depots"].value("6", json::array()))
        EXPECT_EQ(file.dump().find("extra"), std::string::npos) << file;
    } else {
      EXPECT_EQ(after["depots"].value("6", json::array()), json::array()) << after["depots"].dump();
    }
    if (!c.cached) {
      EXPECT_EQ(after["cache"], before["cache"]);
    }
    EXPECT_EQ(after["cache"]["torn"], json::array());
    for (const auto& [name, whole] : after["parsed"].items()) EXPECT_TRUE(whole.get<bool>()) << name;
  }

  // Build 5 installed, then each case refused in turn.
  void expect_all_refused(const std::vector<tamper_case>& cases) {
    install_build_5();
    if (HasFatalFailure()) return;
    for (const auto& c : cases) expect_refused(c);
  }

  // How long the download may take to end; the refused forms end at their first check.
  std::int64_t download_wait_ms = 90000;
  json installed_recipe;
  json offered_recipe;
  json installed_site;
  json offered_site;
  qorv::test::TempDir kept_dir;
  fs::path kept;
  fs::path log = server.folder() / "host.log";
};

// Update documents that lie: refused before any depot of the build is asked for.
TEST_F(UpdateRoadTamper, LyingDocumentsAreRefusedBeforeAnyDepotIsFetched) {
  expect_all_refused({
      {"rollback", {706}, false},
      {"details_foreign_host", {702}, false},
      {"details_other_build", {702}, false},
  });
}

// Signed builds whose ids do not follow build 5: ids outside 0..2^31-1 make the summary invalid
// (602), and an older id after such a refusal is still a rollback (706).
TEST_F(UpdateRoadTamper, BuildIdsThatCannotFollowTheInstalledOneAreRefused) {
  expect_all_refused({
      {"rollback", {602}, false, {{"build_id", -1}}},
      {"rollback", {602}, false, {{"build_id", 2147483648LL}}},
      {"rollback", {706}, false, {{"build_id", 3}}},
  });
}

// Depots that fail their checks: refused before they are unpacked.
TEST_F(UpdateRoadTamper, DepotsThatFailTheirChecksAreRefusedBeforeUnpacking) {
  expect_all_refused({
      // Bytes that miss the details' MAC fail their transfer (1) before any signature check.
      {"depot_of_another_build", {1}, true},
      {"flipped_byte", {1}, true},
      {"unknown_key", {703}, true},
  });
}

// Deltas that are cut short, lead to other bytes, or expand without end: each is refused
// before anything is unpacked (the whole forms are not published, so nothing takes their place)
// and the bomb is stopped at the depot's size, not written out.
TEST_F(UpdateRoadTamper, BrokenDeltasAreRefused) {
  expect_all_refused({
      {"truncated_delta", {8}, true},
      {"wrong_delta", {8}, true},
      {"delta_bomb", {8}, true},
  });
}

// What a build carries beyond what it should: a required depot signed by an unknown key (703; the
// sound depot may be unpacked, the extra one never), and a depot signed by the trusted key with a
// file whose name climbs out of its folder (704: nothing of it is unpacked, nothing lands outside).
TEST_F(UpdateRoadTamper, ExtraDepotsAndFilesAreRefused) {
  expect_all_refused({
      {"extra_depot", {703}, true, json::object(), true, true},
      {"extra_capsule_file", {704}, true, json::object(), true},
  });
  for (const auto& entry : fs::recursive_directory_iterator(root.path()))
    EXPECT_NE(entry.path().filename(), "escaped.txt") << entry.path();
}

// Details that name the installed depot's capsule (in the cache, the base of its deltas) with a
// signature that does not fit it: refused (703) with the cache entry kept, so that after a restart
// the honest build still comes as a delta against it.
TEST_F(UpdateRoadTamper, FailedSignatureOfTheInstalledCapsuleKeepsItsCacheEntry) {
  install_build_5();
  if (HasFatalFailure()) return;
  expect_refused({"installed_mac_bad_signature", {703}, false});
  if (HasFatalFailure()) return;
  serve(offered_site);
  const auto before = depot_requests();
  expect_installed(6);
  EXPECT_EQ(depot_requests()["delta"], before.count("delta") ? before.at("delta") + 1 : 1u) << json(server.requests()).dump();
}

// A key document of the installed build's group with a stamp far ahead, replacing k1's bytes,
// would make every later document look old: it is refused (702), and the next build, whose depot
// needs the key k2 of a later honest document, is installed.
TEST_F(UpdateRoadTamper, ForgedKeyDocumentStampedFarAheadDoesNotFreezeTheKeys) {
  install_build_5();
  if (HasFatalFailure()) return;
  const std::string group = "/pipeline/v2/access/" + ACCESS_GROUP;
  json forged = installed_site["routes"];
  forged[group + "/iat.json"] = {{"body", json({{"lastModified", 4294967295u}}).dump()}};
  forged[group + "/content.json"] = {
      {"body", json({{"accessGroup", ACCESS_GROUP},
                     {"lastModified", "9223372036854775807"},
                     {"keys", {{{"name", "k1"}, {"version", 1}, {"lastModified", "9223372036854775807"}, {"key", "forged"}}}}})
                   .dump()}};
  server.set_routes(forged);
  std::vector<json> lines;
  const json status = offer(lines);
  ASSERT_TRUE(status.is_object()) << dump(lines);
  EXPECT_EQ(status["payload"].value("error_code", 0), 702) << dump(lines);

  const json k2 = {{"name", "k2"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};
  json recipe = offered_recipe;
  recipe["out"] = (server.folder() / "site6-keyed").string();
  recipe["depots"][0]["capsule_extra"] = {{"key", k2}};
  recipe["groups"][0]["lastModified"] = 2;
  recipe["groups"][0]["keys"].push_back({{"name", "k2"}, {"version", 1}, {"lastModified", "2"}, {"key", k2["key"]}});
  serve(qorv::test::make_update_site(recipe));
  expect_installed(6);
}

// Depot sizes that would bound no download make the details invalid: refused before any depot is
// asked for.
TEST_F(UpdateRoadTamper, DepotSizesThatBoundNothingAreRefused) {
  install_build_5();
  if (HasFatalFailure()) return;
  for (const char* name : {"depot_size_0", "depot_size_-1", "depot_size_1e300"}) expect_refused({name, {702}, false});
}

// The honest signed build 6 relabelled with a version that would ride in every later request (or
// the registration): 70 KiB, 120 CR LF lines, a header of its own. Each refuses the details (702)
// before anything is stored, no request ever carries another version than the installed one or a
// header the server put in a version, and the honest build then installs.
TEST_F(UpdateRoadTamper, VersionsThatWouldLeaveTheProcessRefuseTheDetails) {
  install_build_5();
  if (HasFatalFailure()) return;
  std::string crlf_lines = "3.6";
  for (int i = 0; i < 120; ++i) crlf_lines += "\r\n";
  for (const std::string& version :
       std::vector<std::string>{"3." + std::string(70 * 1024, '6'), crlf_lines, "3.6\r\nqorv-injected: yes"})
    expect_refused({"version", {702}, false, {{"version", version}}});
  serve(offered_site);
  expect_installed(6);
  int checked = 0;
  for (const auto& r : server.requests()) {
    const json headers = r.value("headers", json::object());
    for (const auto& [name, value] : headers.items()) {
      EXPECT_NE(utils::string::to_lower(name), "qorv-injected") << r.dump();
      if (utils::string::to_lower(name) != "qorv-app-version") continue;
      ++checked;
      EXPECT_TRUE(value == "" || value == "3.5" || value == "3.6") << r.dump();
    }
  }
  EXPECT_GT(checked, 0);
}

// A signed build whose depot the installer refuses (its manifest puts files outside the product
// folder): the updater fails, and the build is not recorded as installed, neither in the pipeline's
// record nor in the registration (its version), and the files stay the installed build's.
TEST_F(UpdateRoadTamper, ABuildWhoseDepotFailsToInstallIsNotRecordedAsInstalled) {
  install_build_5();
  if (HasFatalFailure()) return;
  const json before = machine_state();
  ASSERT_TRUE(before.is_object());
  json recipe = site_recipe(6);
  recipe["signing_key"] = installed_recipe["signing_key"];
  const json climbing = {{"installer",
                          {{"product", {{"guid", "{road-core}"}, {"name", "Road Core"}}},
                           {"files", json::array({{{"source", "app"}, {"destination", "{backend_root}\\..\\..\\outside"}}})}}}};
  for (auto& file : recipe["depots"][0]["files"])
    if (file["name"] == "manifest.json") file["data_hex"] = hex_of(climbing.dump());
  serve(qorv::test::make_update_site(recipe));
  int code = -1;
  const auto lines = run_host(road(), &code);
  ASSERT_EQ(code, 0) << dump(lines);
  const auto updater = find(lines, "waited", "updater");
  ASSERT_TRUE(updater.is_object()) << dump(lines);
  EXPECT_EQ(updater["payload"].value("updater", ""), "failed") << dump(lines);
  EXPECT_EQ(find(lines, "answer", "/updates/info")["payload"].value("build_id", ""), "5") << dump(lines);
  const json after = machine_state();
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["records"]["current.json"], before["records"]["current.json"]);
  EXPECT_EQ(after["registry"], before["registry"]);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt").string()), "build 5\n");
}

// Servers that never end a depot: each is given up within the download limits, shortened here (a
// retry tick of 1 ms, connecting within 2 s, a transfer stalled for 1 s), and the build is refused.
class UpdateRoadGiveUp : public UpdateRoadTamper {
 protected:
  static constexpr std::int64_t tick_ms = 1, connect_ms = 2000, stall_s = 1;
  // libcurl measures a transfer's speed over its last five seconds: a stall that follows a burst
  // of bytes shows only once the burst has left that window, then lasts the stall limit.
  static constexpr std::int64_t curl_speed_window_s = 5;

  void SetUp() override {
    UpdateRoadTamper::SetUp();
    ::setenv("QORV_DOWNLOAD_RETRY_TICK_MS", std::to_string(tick_ms).c_str(), 1);
    ::setenv("QORV_DOWNLOAD_CONNECT_TIMEOUT_MS", std::to_string(connect_ms).c_str(), 1);
    ::setenv("QORV_DOWNLOAD_STALL_SECONDS", std::to_string(stall_s).c_str(), 1);
    // The depot's first attempt and its three retries, each a libcurl attempt then a WinHTTP one
    // that both connect and stall out (a second more for libcurl's once-a-second check), and the
    // retry waits of 10, 20 and 60 ticks: the longest giving up may take, whatever the machine.
    const std::int64_t curl_ms = connect_ms + (curl_speed_window_s + stall_s + 1) * 1000;
    const std::int64_t winhttp_ms = connect_ms + stall_s * 1000;
    download_wait_ms = 4 * (curl_ms + winhttp_ms) + (10 + 20 + 60) * tick_ms;
  }
  void TearDown() override {
    ::unsetenv("QORV_DOWNLOAD_RETRY_TICK_MS");
    ::unsetenv("QORV_DOWNLOAD_CONNECT_TIMEOUT_MS");
    ::unsetenv("QORV_DOWNLOAD_STALL_SECONDS");
    ::unsetenv("QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS");
    ::unsetenv("QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS");
    UpdateRoadTamper::TearDown();
  }
  void expect_given_up(const tamper_case& c) { expect_all_given_up({c}); }
  // Installs build 5, then offers each case, with the deadline variable `deadline` (when given)
  // shortened to 2 s.
  void expect_all_given_up(const std::vector<tamper_case>& cases, const char* deadline = nullptr) {
    install_build_5();
    if (HasFatalFailure()) return;
    if (deadline != nullptr) ::setenv(deadline, "2", 1);
    for (const auto& c : cases) expect_refused(c);
  }
};

// The body outgrows the depot's limit: refused at once as too large (15) on either back end.
TEST_F(UpdateRoadGiveUp, EndlessDepot) { expect_given_up({"endless_depot", {15}, true}); }

// Timed out on every attempt: given up once the retries are spent (7).
TEST_F(UpdateRoadGiveUp, ServerThatNeverAnswers) { expect_given_up({"stalled_no_answer", {7}, true}); }

TEST_F(UpdateRoadGiveUp, ServerThatStopsMidBody) { expect_given_up({"stalled_mid_body", {7}, true}); }

// Too slow to ever finish: below the speed floor (1 byte a second) each attempt ends after the
// stall time, above it (25 bytes a second) at the attempt's deadline, shortened here to 2 s; given up
// once the retries are spent (7). Installed with the product's deadlines, offered with the short.
TEST_F(UpdateRoadGiveUp, SlowSummary) {
  expect_all_given_up({{"slow_summary_1", {7}, false}, {"slow_summary_25", {7}, false}},
                      "QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS");
}

TEST_F(UpdateRoadGiveUp, SlowDetails) {
  expect_all_given_up({{"slow_details_1", {7}, false}, {"slow_details_25", {7}, false}},
                      "QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS");
}

TEST_F(UpdateRoadGiveUp, SlowDepot) {
  expect_all_given_up({{"slow_depot_1", {7}, true}, {"slow_depot_25", {7}, true}},
                      "QORV_DOWNLOAD_DEPOT_DEADLINE_SECONDS");
}

// The build needs no key of its access group: key documents that trickle or never end are given
// up within the same limits, each asked for at most once per attempt, and the update goes on.
TEST_F(UpdateRoadGiveUp, KeyDocumentsThatNeverEndHoldNothingUp) {
  install_build_5();
  if (HasFatalFailure()) return;
  ::setenv("QORV_DOWNLOAD_DOCUMENT_DEADLINE_SECONDS", "2", 1);
  for (const char* name : {"slow_keys_1", "slow_keys_25", "endless_keys"}) {
    SCOPED_TRACE(name);
    restore_build_5();
    const json tampered = tampered_routes(name);
    ASSERT_TRUE(tampered.is_object());
    server.set_routes(tampered);
    const auto before = server.requests().size();
    std::vector<json> lines;
    const json status = offer(lines);
    ASSERT_TRUE(status.is_object()) << dump(lines);
    EXPECT_EQ(status["payload"].value("state", ""), "UPDATE_READY") << dump(lines);
    const auto requests = server.requests();
    std::size_t asked = 0;
    for (std::size_t i = before; i < requests.size(); ++i)
      asked += requests[i].value("path", "").find("/content.json") != std::string::npos;
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, 8u);  // two back ends, three retries
  }
}

// An endless document fills its memory cap once and is refused as too large (15), not fetched again.
TEST_F(UpdateRoadGiveUp, EndlessDocuments) {
  expect_all_given_up({{"endless_summary", {15}, false}, {"endless_details", {15}, false}});
}

// A server whose certificate the machine does not trust: refused at the first attempt with the
// cause in the code (16) and in the status text, nothing fetched.
TEST_F(UpdateRoadGiveUp, AnUntrustedServerIsRefusedAtOnceWithItsCause) {
  install_build_5();
  if (HasFatalFailure()) return;
  restore_build_5();
  for (const auto& entry : fs::directory_iterator(root.path() / "trust" / "Root")) fs::remove(entry.path());
  const auto before = server.requests().size();
  std::vector<json> lines;
  const json status = offer(lines);
  ASSERT_TRUE(status.is_object()) << dump(lines);
  EXPECT_EQ(status["payload"].value("state", ""), "UPDATER_ERROR") << dump(lines);
  EXPECT_EQ(status["payload"].value("error_code", 0), 16) << dump(lines);
  EXPECT_NE(status["payload"].value("error_message", "").find("TLS certificate not trusted"), std::string::npos)
      << dump(lines);
  EXPECT_EQ(server.requests().size(), before);
}

// A depot that redirects to itself, or to another host: refused at once (12) on both back ends.
TEST_F(UpdateRoadGiveUp, DepotRedirects) {
  install_build_5();
  if (HasFatalFailure()) return;
  const auto before = server.requests().size();
  for (const char* name : {"redirect_loop", "redirect_off_host"}) expect_refused({name, {12}, true});
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_EQ(requests[i]["headers"].value("Host", "").rfind("localhost", 0), std::string::npos) << requests[i].dump();
}

}  // namespace
}  // namespace qorv::updates::test
