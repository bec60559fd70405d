// Key documents are not signed: what a hostile server says in them must never change what the
// installed build's encrypted content reads as. Build 5 is installed with a file of its depot that
// is encrypted on its own with the key k1 ("/updates/depot/content" decrypts it at every read, and
// a wrong key gives garbage, since these containers carry no tag). Then the server forges: the
// content must read right after every check, with the server gone and through honest checks, and
// an honest later build that needs a new key is still installed.

#include <functional>
#include <thread>

#include "update_road_support.h"

namespace qorv::updates::test {
namespace {

namespace fs = std::filesystem;

const std::string kPlain = R"({"secret": "of build 5"})";
// The route's answer carries the file's bytes, which the protobuf JSON form writes as base64.
const std::string kSecret = "eyJzZWNyZXQiOiAib2YgYnVpbGQgNSJ9";
const std::string kK1 = "MDEyMzQ1Njc4OWFiY2RlZg==";        // 16 bytes
const std::string kForgedK1 = "ZmVkY2JhOTg3NjU0MzIxMA==";  // 16 other bytes

class UpdateRoadKeys : public UpdateRoadProcess {
 protected:
  // Build 5, whose core depot holds data/secret.json sealed with k1, installed.
  void install_build_5() {
    const fs::path sealed = server.folder() / "secret.sealed";
    const json capsule = {{"kind", "single"},
                          {"out", sealed.string()},
                          {"key", {{"name", "k1"}, {"key", kK1}}},
                          {"file_sha", "pw"},
                          {"data_hex", hex_of(kPlain)}};
    ASSERT_EQ(qorv::test::run_command({qorv::build::system_python,
                                       std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"},
                                      capsule.dump())
                  .exit_code,
              0);
    json recipe = site_recipe(5);
    recipe["depots"][0]["files"].push_back(
        {{"name", "data/secret.json"}, {"mode", 420}, {"data_hex", hex_of(qorv::test::read_file(sealed.string()))}});
    recipe["groups"][0]["keys"] = {{{"name", "k1"}, {"version", 1}, {"lastModified", "1"}, {"key", kK1}}};
    installed_site = qorv::test::make_update_site(recipe);
    serve(installed_site);
    expect_installed(5);
  }

  // Details offering build `build` with the access group `group`, whose depot is nowhere.
  json forged_offer(int build, const std::string& group) const {
    json routes = installed_site["routes"];
    const json summary = {{"buildId", build}, {"version", "3." + std::to_string(build)}};
    const json details = {{"buildId", build},
                          {"version", "3." + std::to_string(build)},
                          {"branch", "main"},
                          {"keys", {{"accessGroup", group}}},
                          {"depots", json::array({{{"name", "core"}, {"url", "/depots/nowhere"}, {"size", 10}, {"mac", std::string(64, 'a')},
                                                                  {"signatures", {{"version", 1}, {"signatures", json::array({{{"signature", "00"}}})}}}}})}};
    routes[UPDATE_PATH + "/update.json"] = {{"body", summary.dump()}};
    routes[UPDATE_PATH + "/details.json"] = {{"body", details.dump()}};
    return routes;
  }

  // A key document of `group`: 999 names never seen and k1 (version 1) with other bytes.
  static json forged_keys(const std::string& group, int check, std::uint64_t stamp) {
    json keys = json::array({{{"name", "k1"}, {"version", 1}, {"lastModified", std::to_string(stamp)}, {"key", kForgedK1}}});
    for (int i = 0; i < 999; ++i)
      keys.push_back({{"name", "c" + std::to_string(check) + "-" + std::to_string(i)},
                      {"version", 1},
                      {"lastModified", std::to_string(stamp)},
                      {"key", kForgedK1}});
    return {{"body", json({{"accessGroup", group}, {"lastModified", std::to_string(stamp)}, {"keys", keys}}).dump()}};
  }

  static std::string group_of(int check) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", check + 1, check + 1);
    return uuid;
  }

  // One check (and the download it may start) on the running host; the state it ended in. The
  // check's end is what is waited for, however long a slowed build takes (the suite's own time-out
  // bounds it): a wait cut short would let the next check's routes answer this one's documents.
  static std::string check(host_process& host) {
    const auto state_of = [](const json& line) {
      return line.is_object() && line["payload"].is_object() ? line["payload"].value("state", "") : std::string();
    };
    constexpr int kCheckEnds = 30 * 60 * 1000;
    host.request({{"set", "/updates/check_now"}});
    std::string state = state_of(host.request({{"wait", "/updates/status"},
                                               {"state", {"UPDATE_AVAILABLE", "UPDATER_ERROR", "NO_UPDATES", "FEATURE_KEYS_AVAILABLE"}},
                                               {"timeout_ms", kCheckEnds}}));
    if (state == "UPDATE_AVAILABLE") {
      host.request({{"set", "/updates/download"}});
      state = state_of(host.request({{"wait", "/updates/status"},
                                     {"state", {"UPDATE_READY", "UPDATER_ERROR"}},
                                     {"since", "last wait"},
                                     {"timeout_ms", kCheckEnds}}));
    }
    EXPECT_FALSE(state.empty()) << "the check never ended";
    return state;
  }

  bool host_log_has(const std::string& text) const {
    return qorv::test::read_file(log.string()).find(text) != std::string::npos;
  }

  // What the installed build's sealed file reads as.
  static std::string secret(host_process& host) {
    const json answer = host.request({{"get", "/updates/depot/content"},
                                      {"type", "qorv.protocol.updates.ContentRequest"},
                                      {"payload", {{"type", "FILE"}, {"pipeline_url", "pipeline://core/data/secret.json"}}}});
    return answer.is_object() && answer.value("ok", false) && answer["payload"].is_object()
               ? answer["payload"].value("content", "")
               : "(refused) " + answer.dump();
  }

  // The server gone, then the honest documents of build 5 twice: the content reads right each time.
  void expect_the_secret_through_honest_checks(host_process& host) {
    server.set_routes(json::object());
    check(host);
    EXPECT_EQ(secret(host), kSecret) << "with the server gone";
    serve(installed_site);
    for (int i = 0; i < 2; ++i) {
      check(host);
      EXPECT_EQ(secret(host), kSecret) << "honest check " << i;
    }
  }

  // How many keys the store holds.
  std::size_t stored_keys() const {
    const auto keys = json::parse(
        qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/keys.json").string()), nullptr, false);
    return keys.is_object() && keys["keys"].is_array() ? keys["keys"].size() : 0;
  }

  json installed_site;
  fs::path log = server.folder() / "host.log";
};

// Forged details name a new access group at each check; each group's document holds 999 new names
// and k1 with other bytes. The eleventh taken would take the key store past its bound: it is
// refused (702), never stored over the store. The groups of the offered builds do not pile up.
TEST_F(UpdateRoadKeys, ForgedGroupsWithNewKeysNeverReplaceTheInstalledBuildsKey) {
  install_build_5();
  if (HasFatalFailure()) return;
  host_process host(host_command(), log.string());
  ASSERT_TRUE(host.running() && !host.until("ready").is_null());
  ASSERT_EQ(secret(host), kSecret);
  // Each check that asked for its group's document has either stored it (the store grew) or
  // refused it at the bound: that is waited for before the next check. Every group's document
  // stays served: a slowed host asks for one after its check has ended, and it is taken then. A
  // check that never asked for it adds nothing, nor do details that name another build than their
  // summary (refused before their group is set); at most 60.
  bool refused_at_bound = false;
  json documents = json::object();
  for (int i = 0; i < 60 && !refused_at_bound; ++i) {
    const std::string content = "/pipeline/v2/access/" + group_of(i) + "/content.json";
    documents[content] = forged_keys(group_of(i), i, 1000 + i);
    json routes = forged_offer(6 + i, group_of(i));
    routes.update(documents);
    server.set_routes(routes);
    const std::size_t before = stored_keys();
    check(host);
    if (!server.requests(content).empty()) {
      ASSERT_TRUE(until_read([&] {
        return stored_keys() > before || host_log_has("would take the key store past 10000 keys");
      })) << "check " << i;
    }
    refused_at_bound = host_log_has("would take the key store past 10000 keys");
    ASSERT_EQ(secret(host), kSecret) << "check " << i;
    EXPECT_LE(stored_keys(), 10000u);
  }
  EXPECT_TRUE(refused_at_bound) << "the store's bound was never met";
  const auto groups = json::parse(
      qorv::test::read_file(root.drive_c("ProgramData/VazuDuderUzaz/groups.json").string()), nullptr, false);
  ASSERT_TRUE(groups.is_object());
  EXPECT_LE(groups["buildGroups"].size(), 3u) << groups.dump();
  EXPECT_LE(groups["applicationGroups"].size(), 3u) << groups.dump();
  EXPECT_LE(groups["additionalGroups"].size(), 1u) << groups.dump();
  expect_the_secret_through_honest_checks(host);
  host.close_input();
  host.wait();
}

// A server that stays and gives the installed build's own group new names at every check: k1 keeps
// its bytes throughout, and once the server is honest again a build that needs a new key k2 is
// installed (the store is not held full by the forged names).
TEST_F(UpdateRoadKeys, ServerThatRenamesItsKeysEachCheckNeverReplacesTheKey) {
  install_build_5();
  if (HasFatalFailure()) return;
  {
    host_process host(host_command(), log.string());
    ASSERT_TRUE(host.running() && !host.until("ready").is_null());
    const std::string group = "/pipeline/v2/access/" + ACCESS_GROUP;
    for (int i = 0; i < 12; ++i) {
      json routes = installed_site["routes"];
      routes[group + "/iat.json"] = {{"body", json({{"lastModified", 1000 + i}}).dump()}};
      routes[group + "/content.json"] = forged_keys(ACCESS_GROUP, i, 1000 + i);
      server.set_routes(routes);
      check(host);
      ASSERT_EQ(secret(host), kSecret) << "check " << i;
      EXPECT_LE(stored_keys(), 10000u);
    }
    expect_the_secret_through_honest_checks(host);
    host.close_input();
    host.wait();
  }
  const json k2 = {{"name", "k2"}, {"key", "MTIzNDU2Nzg5MGFiY2RlZg=="}};
  json recipe = site_recipe(6);
  recipe["depots"][0]["capsule_extra"] = {{"key", k2}};
  recipe["groups"][0]["lastModified"] = 2;
  recipe["groups"][0]["keys"] = {{{"name", "k1"}, {"version", 1}, {"lastModified", "1"}, {"key", kK1}},
                                 {{"name", "k2"}, {"version", 1}, {"lastModified", "2"}, {"key", k2["key"]}}};
  serve(qorv::test::make_update_site(recipe));
  expect_installed(6);
}

}  // namespace
}  // namespace qorv::updates::test
