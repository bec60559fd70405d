// The updates endpoint on a router over a local HTTPS update server, driven through its routes as
// a client would: check, download, readiness, installation through a fake installer that promotes
// the build as the updater would, a second check, purge, channel changes and periodic checks.

#include <google/protobuf/wrappers.pb.h>

#include "pipeline/pipeline_storage.h"
#include "test_support/https_test_server.h"
#include "test_support/update_site.h"
#include "updates_test_support.h"
#include "test_support/command.h"

namespace qorv::updates::test {
namespace {

using nlohmann::json;

const std::string kAccessGroup = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";

const json KEYS = json::array({{{"name", "k1"}, {"version", 1}, {"lastModified", "1"}, {"key", "m"}}});

std::string update_path(const std::string& channel) { return "/pipeline/v2/update/ambitplus4/win/" + channel; }

json depot(const std::string& name, bool required) {
  std::string hex;
  for (int i = 0; i < 3000; ++i) hex += "6" + std::string(1, "0123456789abcdef"[(i * 7 + name.size()) % 16]);
  json d = {{"name", name}, {"files", {{{"name", "data/" + name + ".txt"}, {"mode", 420}, {"data_hex", hex}}}}};
  if (required) d["details_extra"] = {{"required", true}};
  return d;
}

class UpdatesRoad : public updates_router_test {
 protected:
  void SetUp() override {
    updates_router_test::SetUp();
    server.trust_in(root.path());
    host = server.url("");
    // The depot poll runs while a request is open, not 15 s later, when the teardown waited for
    // it; one left behind when its pipeline goes is the pipeline tests' case.
    depot_poll_ms = 100;
  }

  // One build offered on a channel; the routes of every site made so far stay served.
  json offer(const std::string& channel, int build_id, const std::string& folder) {
    json site = qorv::test::make_update_site({{"out", (server.folder() / folder).string()},
                                              {"update_path", update_path(channel)},
                                              {"sign", true},
                                              {"build_id", build_id},
                                              {"version", "2." + std::to_string(build_id)},
                                              {"access_group", kAccessGroup},
                                              {"groups", json::array({{{"uuid", kAccessGroup}, {"lastModified", 1}, {"keys", KEYS}}})},
                                              {"depots", json::array({depot("core", true), depot("extra", false)})}});
    routes.update(site["routes"]);
    server.set_routes(routes);
    // Every site signs with a key of its own; the pipeline trusts the latest.
    public_key = site["public_key"].get<std::string>();
    return site;
  }

  qorv::test::HttpsTestServer server;
  json routes = json::object();
};

TEST_F(UpdatesRoad, CheckDownloadInstallPromoteThenNothingNew) {
  offer("public", 42, "site42");
  auto installer = std::make_shared<fake_installer>();
  set_installer_instance(installer);
  start();

  ASSERT_TRUE(set("/updates/check_now")->succeeded());
  ASSERT_TRUE(wait_for_state(pu::Status::UPDATE_AVAILABLE));
  EXPECT_EQ(answer<pu::Depository>(get("/updates/next/info")).build_id(), "42");
  EXPECT_FALSE(answer<google::protobuf::BoolValue>(get("/updates/auto_update_needed")).value());

  ASSERT_TRUE(set("/updates/download")->succeeded());
  ASSERT_TRUE(wait_for_state(pu::Status::UPDATE_READY));
  pu::Depot::Info present;
  ASSERT_TRUE(recorder->wait_for<pu::Depot::Info>(
      "/updates/next/depot/info", [](const pu::Depot::Info& i) { return i.state() == pu::Depot::PRESENT; }, &present));
  EXPECT_EQ(present.name(), "core");
  EXPECT_EQ(present.build_id(), "42");
  const auto next = answer<pu::DepotList>(get("/updates/next/depots"));
  ASSERT_EQ(next.depot_size(), 2);
  EXPECT_EQ(next.depot(0).state(), pu::Depot::PRESENT);
  ASSERT_EQ(next.depot(0).files_size(), 1);
  EXPECT_EQ(next.depot(0).files(0), "data/core.txt");
  EXPECT_EQ(next.depot(1).state(), pu::Depot::ABSENT) << "only what the build requires is fetched";
  EXPECT_EQ(recorder->count("/updates/depot/info"), 0u) << "nothing of the installed build changed";

  // The updater takes the prepared build over; the next start of the service finds it installed.
  auto engine = endpoint->get_pipeline();
  installer->on_launch = [engine]() mutable { engine.get_storage()->promote_next_to_current(); };
  pu::InstallUpdate install;
  install.set_is_automatic(false);
  ASSERT_TRUE(set("/updates/install", &install)->succeeded());
  EXPECT_TRUE(recorder->wait_for_path("/updates/restart_incoming"));
  ASSERT_TRUE(installer->wait_for_launch());
  ASSERT_TRUE(set("/updates/reset")->succeeded());
  EXPECT_EQ(answer<pu::Depository>(get("/updates/info")).build_id(), "42");
  EXPECT_TRUE(answer<pu::Depository>(get("/updates/next/info")).build_id().empty());

  recorder->clear();
  const auto details = update_path("public") + "/details.json";
  ASSERT_EQ(server.requests(details).size(), 1u);
  ASSERT_TRUE(set("/updates/check_now")->succeeded());
  // The reset's own NO_UPDATES may still be on its way: the end counted is the one after this
  // check began.
  pu::Status done;
  ASSERT_TRUE(recorder->wait_for_after<pu::Status>(
      "/updates/status", [](const pu::Status& s) { return s.state() == pu::Status::CHECKING_FOR_UPDATES; },
      [](const pu::Status& s) {
        return s.state() != pu::Status::CHECKING_FOR_UPDATES && s.state() != pu::Status::UPDATE_READY;
      },
      &done));
  // The offered build is the installed one: its details are asked once more (the honest answer
  // about its group) and nothing is offered (the key group may still be fetched again).
  EXPECT_TRUE(done.state() == pu::Status::NO_UPDATES || done.state() == pu::Status::FEATURE_KEYS_AVAILABLE)
      << done.ShortDebugString();
  EXPECT_EQ(server.requests(details).size(), 2u);
  EXPECT_TRUE(answer<pu::Depository>(get("/updates/next/info")).build_id().empty());

  // A depot of the installed build asked for later arrives and is handed to the installer.
  pu::Depot::Info asked;
  asked.set_name("extra");
  const auto requested = answer<pu::Depot::Info>(set("/updates/depot/info", &asked));
  EXPECT_EQ(requested.name(), "extra");
  pu::Depot::Info arrived;
  ASSERT_TRUE(recorder->wait_for<pu::Depot::Info>(
      "/updates/depot/info", [](const pu::Depot::Info& i) { return i.state() == pu::Depot::PRESENT; }, &arrived));
  EXPECT_EQ(arrived.name(), "extra");
  EXPECT_EQ(arrived.build_id(), "42");
  EXPECT_TRUE(installer->wait_for_install("extra"));
  asked.set_name("nope");
  EXPECT_EQ(set("/updates/depot/info", &asked)->result_code(), -1);
}

TEST_F(UpdatesRoad, PurgeForgetsThePreparedBuildAndTheChannel) {
  offer("public", 42, "site42");
  offer("beta", 77, "site77");
  start();
  pu::Channel beta;
  beta.set_pipeline_host(host);
  beta.set_name(" beta ");
  ASSERT_TRUE(set("/updates/channel", &beta)->succeeded());
  ASSERT_TRUE(set("/updates/check_now")->succeeded());
  ASSERT_TRUE(wait_for_state(pu::Status::UPDATE_AVAILABLE));
  EXPECT_EQ(answer<pu::Depository>(get("/updates/next/info")).build_id(), "77") << "the beta channel's build";
  EXPECT_EQ(server.requests(update_path("beta") + "/update.json").size(), 1u);
  EXPECT_TRUE(server.requests(update_path("public") + "/update.json").empty());

  ASSERT_TRUE(set("/updates/purge")->succeeded());
  EXPECT_TRUE(answer<pu::Depository>(get("/updates/next/info")).build_id().empty());
  EXPECT_EQ(answer<pu::Channel>(get("/updates/channel")).name(), "public");

  recorder->clear();
  ASSERT_TRUE(set("/updates/check_now")->succeeded());
  ASSERT_TRUE(wait_for_state(pu::Status::UPDATE_AVAILABLE));
  EXPECT_EQ(answer<pu::Depository>(get("/updates/next/info")).build_id(), "42") << "back on the public channel";
}

TEST_F(UpdatesRoad, PeriodicChecksRunAtTheConfiguredInterval) {
  offer("public", 42, "site42");
  periodic_set_ = true;
  set_periodic(true, 1);
  use_configured_interval = true;
  start();
  // Each due check asks for the summary; three prove the timer keeps going after the first.
  const auto summary = update_path("public") + "/update.json";
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (server.requests(summary).size() < 3 && std::chrono::steady_clock::now() < until) {
    recorder->wait_for_path("/updates/status", std::chrono::milliseconds(500));
    recorder->clear();
  }
  EXPECT_GE(server.requests(summary).size(), 3u);
  EXPECT_EQ(answer<pu::Depository>(get("/updates/next/info")).build_id(), "42");
}

}  // namespace
}  // namespace qorv::updates::test
