// The update check against unsigned answers: whatever a server sent before about a build (its
// details' group and depots, its group's key document and time stamp), in whatever role the build
// had then, the next honest answers give it its honest group and keys within one check, and again
// after the key store and the groups are lost. And a check never waits on nothing: each branch
// ends in a status, whatever inputs are lost, and a check still waiting at its deadline ends.
//
// The server is in the test: every document job the pipeline hands to the downloader is answered
// from a table of routes by its path (the jobs parse the bodies as they would a server's).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "concurrent/dp_queue.h"
#include "pipeline/check/unsigned_values.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/keymaster/keymaster.h"
#include "pipeline/download/download_group.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "../src/depot_road.h"
#include "pipeline_site_fixture.h"
#include "test_support/pipeline/download_test_support.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/temp_machine_root.h"
#include "test_support/update_site.h"
#include "test_support/command.h"
#include "test_support/eventually.h"

namespace road_groups_test {

using namespace qorv::pipeline_test;
using qorv::pipeline::test::kHosts;
using qorv::pipeline::test::make_depository;
using qorv::protocol::updates::Depository;
namespace dl = qorv::downloader;

const std::string kHonestGroup = kAppGroup;
const std::string kForgedGroup = "ffffffff-ffff-4fff-8fff-ffffffffffff";
const std::string kKeyName = "content-key-1";
const std::string kHonestKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
const std::string kUpdateDocs = "/pipeline/v2/update/ambitplus4/win/public";
using Routes = std::map<std::string, std::string>;

std::string access(const std::string& group, const char* document) {
  return "/pipeline/v2/access/" + group + "/" + document;
}

std::string mac_of(int build, char salt = 'a') {
  std::string mac(64, salt);
  mac.replace(0, std::to_string(build).size(), std::to_string(build));
  return mac;
}

json details_of(int build, const std::string& group, const std::string& mac) {
  const json core = {{"name", "core"},
                     {"url", "/depots/core-" + std::to_string(build)},
                     {"size", 1000},
                     {"mac", mac},
                     {"required", true},
                     {"signatures", {{"version", 1}, {"signatures", {{{"signature", "ab"}}}}}}};
  return {{"buildId", build},
          {"version", "4." + std::to_string(build)},
          {"branch", "main"},
          {"depots", json::array({core})},
          {"keys", {{"accessGroup", group}}}};
}

json key_document(const std::string& group, const char* stamp, const std::string& name, const std::string& bytes) {
  return {{"accessGroup", group},
          {"lastModified", stamp},
          {"keys", {{{"name", name}, {"version", 1}, {"lastModified", stamp}, {"key", bytes}}}}};
}

// What the honest server answers while it offers `build`: its details with its group, the group's
// stamp and key document.
Routes honest_routes(int build) {
  return {{kUpdateDocs + "/update.json", json({{"buildId", build}, {"version", "4." + std::to_string(build)}}).dump()},
          {kUpdateDocs + "/details.json", details_of(build, kHonestGroup, mac_of(build)).dump()},
          {access(kHonestGroup, "iat.json"), R"({"lastModified": 3})"},
          {access(kHonestGroup, "content.json"), key_document(kHonestGroup, "3", kKeyName, kHonestKey).dump()}};
}

// A forger's own group, which the honest server does not know: a key of another name.
void add_forged_group(Routes& routes) {
  routes[access(kForgedGroup, "iat.json")] = R"({"lastModified": 9})";
  routes[access(kForgedGroup, "content.json")] = key_document(kForgedGroup, "9", "forged-key", "Zm9yZ2Vk").dump();
}

// How the test forges each value of the pipeline's own list (`unsigned_values`): the answers, and
// for a value no answer sets, the setting made before them; `undo` is the user's next setting, for
// those values alone: the tables undo nothing else themselves. A value that joins the list and has
// no forgery here fails the test.
using qorv::pipeline::build_role;
using qorv::pipeline::undone_by;
using qorv::pipeline::unsigned_value;
using qorv::protocol::updates::Channel;
using engine = qorv::pipeline::pipeline_impl;
using store = std::shared_ptr<qorv::pipeline::pipeline_file_storage>;
struct forgery {
  const char* variant;
  std::function<void(Routes&, int build)> forge;
  std::function<void(engine&)> before = {};
  std::function<void(engine&, const store&)> undo = {};
};

// The build's details with `change` made to them (and to its depot).
std::function<void(Routes&, int)> details_with(std::function<void(json& details, json& depot)> change) {
  return [change](Routes& r, int build) {
    json details = details_of(build, kHonestGroup, mac_of(build));
    change(details, details["depots"][0]);
    r[kUpdateDocs + "/details.json"] = details.dump();
  };
}

Channel channel_named(const std::string& name, const std::vector<std::string>& groups) {
  Channel channel;
  channel.set_name(name);
  for (const auto& group : groups) channel.add_access_groups(group);
  return channel;
}

const std::map<std::string_view, std::vector<forgery>> kForgeries = {
    {"the offered build id",
     {{"a summary offering a build no honest server has, its details with a forged group",
       [](Routes& r, int) {
         r[kUpdateDocs + "/update.json"] = json({{"buildId", 99}, {"version", "4.99"}}).dump();
         r[kUpdateDocs + "/details.json"] = details_of(99, kForgedGroup, mac_of(99)).dump();
         add_forged_group(r);
       }}}},
    {"the build id",
     {{"details of another build than offered, with a forged group",
       [](Routes& r, int build) {
         r[kUpdateDocs + "/details.json"] = details_of(build + 50, kForgedGroup, mac_of(build + 50)).dump();
         add_forged_group(r);
       }}}},
    {"the version text", {{"4.99", details_with([](json& d, json&) { d["version"] = "4.99"; })}}},
    {"the branch", {{"forged", details_with([](json& d, json&) { d["branch"] = "forged"; })}}},
    {"the access group",
     {{"alone",
       [](Routes& r, int build) {
         r[kUpdateDocs + "/details.json"] = details_of(build, kForgedGroup, mac_of(build)).dump();
         add_forged_group(r);
       }},
      {"with its depots",
       [](Routes& r, int build) {
         r[kUpdateDocs + "/details.json"] = details_of(build, kForgedGroup, mac_of(build, 'b')).dump();
         add_forged_group(r);
       }}}},
    {"the depot list", {{"a depot more", details_with([](json& d, json& core) {
                           json extra = core;
                           extra["name"] = "extra";
                           extra["url"] = "/depots/extra";
                           extra["mac"] = mac_of(7, 'c');
                           d["depots"].push_back(extra);
                         })},
                        {"the depot named twice, first as the installed build's signed depot",
                         details_with([](json& d, json& core) {
                           json old = core;
                           old["url"] = "/depots/core-42";
                           old["mac"] = mac_of(42);
                           d["depots"].insert(d["depots"].begin(), old);
                         })}}},
    {"a depot's address", {{"another path", details_with([](json&, json& core) { core["url"] = "/depots/forged"; })}}},
    {"a depot's size", {{"twice", details_with([](json&, json& core) { core["size"] = 2000; })}}},
    {"a depot's MAC", {{"another", details_with([](json&, json& core) { core["mac"] = mac_of(7, 'd'); })}}},
    {"a depot's signatures",
     {{"another", details_with([](json&, json& core) { core["signatures"]["signatures"][0]["signature"] = "cd"; })}}},
    {"a depot's cipher", {{"another", details_with([](json&, json& core) { core["cipherSuite"] = "forged"; })}}},
    {"a depot's key", {{"another", details_with([](json&, json& core) { core["key"] = "Zm9yZ2Vk"; })}}},
    {"a depot's iv", {{"another", details_with([](json&, json& core) { core["iv"] = "Zm9yZ2Vk"; })}}},
    {"a depot's dependencies",
     {{"on itself (never ready)", details_with([](json&, json& core) { core["dependsOn"] = {"core"}; })},
      {"on a depot the build does not name", details_with([](json&, json& core) { core["dependsOn"] = {"ghost"}; })},
      {"a cycle through a second depot", details_with([](json& d, json& core) {
         json extra = core;
         extra["name"] = "extra";
         extra["required"] = false;
         extra["dependsOn"] = {"core"};
         core["dependsOn"] = {"extra"};
         d["depots"].push_back(extra);
       })}}},
    {"whether a depot is required", {{"not", details_with([](json&, json& core) { core["required"] = false; })}}},
    {"a group's stamp",
     {{"alone", [](Routes& r, int) { r[access(kHonestGroup, "iat.json")] = R"({"lastModified": 9})"; }},
      {"with the key document",
       [](Routes& r, int) {
         r[access(kHonestGroup, "iat.json")] = R"({"lastModified": 9})";
         r[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "9", "forged-key", "Zm9yZ2Vk").dump();
       }}}},
    {"the key document's key names",
     {{"another name only",
       [](Routes& r, int) {
         r[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "3", "forged-key", "Zm9yZ2Vk").dump();
       }}}},
    {"a key's bytes",
     {{"the build's key name with other bytes",
       [](Routes& r, int) {
         r[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "3", kKeyName, "Zm9yZ2VkIGtleSE=").dump();
       }}}},
    {"the key document's stamp",
     {{"later",
       [](Routes& r, int) {
         r[access(kHonestGroup, "iat.json")] = R"({"lastModified": 9})";
         r[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "9", kKeyName, kHonestKey).dump();
       }}}},
    {"the channel's name",
     {{"another channel, whose details name a forged group",
       [](Routes& r, int build) {
         const std::string beta = "/pipeline/v2/update/ambitplus4/win/beta";
         r[beta + "/update.json"] = r[kUpdateDocs + "/update.json"];
         r[beta + "/details.json"] = details_of(build, kForgedGroup, mac_of(build)).dump();
         add_forged_group(r);
       },
       [](engine& p) { ASSERT_TRUE(p.set_channel(channel_named("beta", {}))); },
       [](engine& p, const store&) { ASSERT_TRUE(p.set_channel(channel_named("public", {}))); }}}},
    {"the channel's additional groups",
     {{"a forged group", [](Routes& r, int) { add_forged_group(r); },
       [](engine& p) { ASSERT_TRUE(p.set_channel(channel_named("public", {kForgedGroup}))); },
       [](engine& p, const store&) { ASSERT_TRUE(p.set_channel(channel_named("public", {}))); }}}},
};

// The ways the test brings a build into each role of the pipeline's own list (`build_roles`): a
// role that joins the list and has no way here fails the test.
const struct role_way {
  build_role is;
  const char* how;
  bool promoted;  // prepared with the forged answer, then installed
} kRoleWays[] = {{build_role::first_offer, "", false},
                 {build_role::offered, "", false},
                 {build_role::prepared, "", false},
                 {build_role::offered_then_not, "", false},
                 {build_role::installed, " (its details asked at every check that offers it)", false},
                 {build_role::installed, " (prepared with the forged answer, then promoted)", true}};

// What the honest answers find lost, in turn, each after a restart.
const struct {
  const char* name;
  std::vector<const char*> files;
} kLosses[] = {{"nothing lost", {}},
               {"keys.json lost", {"keys.json"}},
               {"groups.json lost", {"groups.json"}},
               {"keys.json and groups.json lost", {"keys.json", "groups.json"}},
               {"the installed record lost", {"current.json"}}};

// What came about the build before the forged answer.
enum class order { forged_first, after_honest, after_other_offer };
const struct {
  const char* name;
  order is;
} kOrders[] = {{"forged first", order::forged_first},
               {"forged after an honest answer", order::after_honest},
               {"forged after a summary offering another build", order::after_other_offer}};

// The recording downloader, refusing so many depot downloads first, as a downloader that cannot
// take a job does.
class RefusingDownloader : public RecordingDownloader {
 public:
  void enqueueFileDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    if (refusals_left > 0) {
      --refusals_left;
      throw std::runtime_error("the downloader takes no job now");
    }
    RecordingDownloader::enqueueFileDownload(job);
  }
  std::atomic<int> refusals_left{0};
};

class RoadGroupsTest : public qorv::pipeline::test::StorageTest {
 protected:
  RoadGroupsTest() {
    configuration = qorv::pipeline::test::make_configuration(data_);
    configuration->os_build = "0.0";
    qorv::concurrent::dpInit();
  }
  ~RoadGroupsTest() override { drop_pipeline(); }

  void drop_pipeline() {
    if (!pipeline) return;
    pipeline->set_status_callback(nullptr);
    pipeline.reset();
    storage.reset();
  }
  // A new pipeline over the data folder (a restart), which fetches no depot by itself.
  void restart() {
    drop_pipeline();
    storage = make_storage();
    pipeline = qorv::pipeline::create_pipeline_impl(configuration, storage, downloader, 86400, kMachineId);
    pipeline->set_status_callback([this](const Status& s) { record.add(s); });
    pipeline->set_download_automatically(false);
    pipeline->start();
  }
  // Build 42 installed with its honest group and key, its depot unpacked with that key.
  void install_42() {
    auto s = reload();
    Depot core = qorv::pipeline::test::make_depot("core", Depot::PRESENT);
    core.set_url(kHosts[0] + "/depots/core-42");
    core.set_mac(mac_of(42));
    if (installed_record) installed_record(core);
    ASSERT_TRUE(s->save_next_depository(make_depository("42", "4.42", {core})));
    ASSERT_TRUE(s->set_capsule_key("42", "core", kKeyName));
    ASSERT_TRUE(s->promote_next_to_current());
    ASSERT_TRUE(s->set_build_group("42", kHonestGroup) && s->set_application_group({kHonestGroup, 3}));
    qorv::protocol::updates::AccessGroup group;
    group.set_access_group(kHonestGroup);
    auto* key = group.add_keys();
    key->set_name(kKeyName);
    key->set_version(1);
    key->set_last_modified(3);
    key->set_key(kHonestKey);
    ASSERT_TRUE(s->add_keys(group));
  }
  // An empty data folder of this user's alone, build 42 installed in it, the service started on it.
  void restart_with_only_42_installed() {
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    install_42();
    if (HasFatalFailure()) return;
    restart();
  }
  // The key store gone (the groups kept: the start's refresh asks their key documents), and the
  // service started again.
  void lose_keys() {
    drop_pipeline();
    for (const char* name : {"keys.json", "key_digests.json"}) std::filesystem::remove(file(name));
    restart();
  }
  // The key store and the groups gone, and the service started again.
  void lose_store() {
    drop_pipeline();
    for (const char* name : {"keys.json", "key_digests.json", "groups.json"}) std::filesystem::remove(file(name));
    restart();
  }
  // The next build's depots in place, as its finished download leaves them.
  void complete_next() {
    const std::string next = storage->get_build_id(Depot::NEXT);
    for (const auto& depot : storage->get_depots(next))
      ASSERT_TRUE(storage->set_depot_state(next, depot.name(), depot.state(), Depot::PRESENT));
  }

  // Answers every job handed to the downloader and not yet answered from `routes` (404 for a path
  // it does not hold), until none is left; depot downloads are left alone.
  void serve(const Routes& routes) {
    for (;;) {
      const auto jobs = downloader->taken();
      if (answered >= jobs.size()) return;
      const auto& [kind, taken] = jobs[answered++];
      auto job = std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(taken);
      if (kind == "file" && depot_bodies && job && !job->isAborting()) {
        serve_depot(*job);
        continue;
      }
      if (kind != "memory" || !job || job->isAborting()) continue;
      const std::string path = job->getUrl().substr(kHosts[0].size());
      const auto found = routes.find(path);
      job->useMemoryBuffer();
      if (found != routes.end()) job->writeData(found->second.data(), found->second.size());
      job->onDownloadCompleted(found != routes.end() ? dl::Success : dl::NotFound);
    }
  }
  // A depot download answered from `depot_bodies` (a file by the address's path), as the
  // downloader's back ends write it; 404 for a path it does not hold.
  void serve_depot(qorv::downloader::DownloadJob& job) {
    const std::string url = job.getUrl();
    const std::string path = url.starts_with(kHosts[0]) ? url.substr(kHosts[0].size()) : url;
    const auto found = depot_bodies->find(path);
    if (depot_failures_left > 0) {
      --depot_failures_left;
      job.onDownloadCompleted(dl::ConnectionError);
      return;
    }
    if (found == depot_bodies->end()) {
      job.onDownloadCompleted(dl::NotFound);
      return;
    }
    std::ifstream in(found->second, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    job.resetDataWritten();
    job.writeData(body.data(), body.size());
    job.onDownloadCompleted(dl::Success);
  }
  // One check answered from `routes`; the state it settled in (CHECKING_FOR_UPDATES if it did not).
  // A check asks each key document at most once (a refresh of missing keys at a start runs beside
  // it and is not counted).
  Status check(const Routes& routes) {
    const auto from = downloader->taken().size();
    pipeline->check_for_updates();
    serve(routes);
    std::map<std::string, int> asked;
    const auto jobs = downloader->taken();
    for (auto i = from; i < jobs.size(); ++i) {
      auto job = std::dynamic_pointer_cast<qorv::pipeline::download_group_job>(jobs[i].second);
      if (job && std::dynamic_pointer_cast<qorv::pipeline::keys_refresh_download_group>(job->get_group())) continue;
      if (jobs[i].second->getUrl().ends_with("/content.json")) ++asked[jobs[i].second->getUrl()];
    }
    for (const auto& [url, times] : asked) EXPECT_EQ(times, 1) << url;
    return pipeline->get_status();
  }

  std::string key_bytes() {
    try {
      return storage->get_key(kKeyName).key();
    } catch (const std::exception&) {
      return "(none)";
    }
  }

  // Set, it makes the installed depot's record name a capsule the server holds.
  std::function<void(Depot&)> installed_record;
  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration;
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::size_t answered = 0;
  // Set, depot downloads are answered from these files by path; otherwise they are left alone.
  const std::map<std::string, std::string>* depot_bodies = nullptr;
  // So many depot downloads fail to connect before any is answered (a server down for them).
  std::size_t depot_failures_left = 0;
  std::shared_ptr<qorv::pipeline::pipeline_file_storage> storage;
  std::shared_ptr<qorv::pipeline::pipeline_impl> pipeline;
  StatusRecord record;
};

// One test for each value of the pipeline's list of what unsigned answers set: the value forged in
// every role of the build (the pipeline's list of roles) and every order, with and without a restart
// before the honest answers. One honest check gives the build its honest group and key (and a
// prepared build its honest record), and so does one honest check after each loss in turn.
class RoadGroupsValueTest : public RoadGroupsTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // What details gave of a build: the depots' states, folders and files are the machine's own.
  static std::string as_offered(Depository build) {
    for (auto& depot : *build.mutable_depots()) {
      depot.clear_state();
      depot.clear_local_folder();
      depot.clear_files();
    }
    return build.DebugString();
  }
};

TEST_P(RoadGroupsValueTest, EveryForgedValueOfEveryRoleGivesWayToTheNextHonestAnswers) {
  const unsigned_value& value = qorv::pipeline::unsigned_values()[GetParam()];
  const auto variants = kForgeries.find(value.name);
  ASSERT_NE(variants, kForgeries.end()) << "no forgery of " << value.name;
  for (const auto& role : qorv::pipeline::build_roles()) {
    EXPECT_TRUE(std::any_of(std::begin(kRoleWays), std::end(kRoleWays), [&](const role_way& w) { return w.is == role.role; }))
        << "no way into the role " << role.name;
  }
  const auto role_name = [](build_role is) {
    for (const auto& role : qorv::pipeline::build_roles())
      if (role.role == is) return std::string(role.name);
    return std::string("?");
  };
  const auto fresh_data = [&] {
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  };
  // The prepared build as honest details alone leave it.
  fresh_data();
  install_42();
  if (HasFatalFailure()) return;
  restart();
  ASSERT_EQ(check(honest_routes(43)).state(), Status::UPDATE_AVAILABLE);
  const Depository honest_43 = storage->get_depository(Depot::NEXT);

  for (const auto& forged : variants->second)
    for (const auto& way : kRoleWays)
      for (const auto& o : kOrders)
        for (const bool restarted : {false, true}) {
          SCOPED_TRACE(std::string(value.name) + ": " + forged.variant + " | " + role_name(way.is) + way.how + " | " +
                       o.name + (restarted ? " | restart" : ""));
          EXPECT_EQ(static_cast<bool>(forged.undo), value.undone == undone_by::setting);
          fresh_data();
          if (way.is != build_role::first_offer) install_42();
          if (HasFatalFailure()) return;
          restart();
          const int build = way.is == build_role::first_offer || (way.is == build_role::installed && !way.promoted) ? 42 : 43;
          const bool prepared = way.is == build_role::prepared || way.is == build_role::offered_then_not || way.promoted;
          Routes forged_routes = honest_routes(build);
          forged.forge(forged_routes, build);
          // The summary offers build 44, whose details do not come.
          Routes other_offer = honest_routes(44);
          other_offer.erase(kUpdateDocs + "/details.json");
          const auto about_build = [&](const Routes& routes) {
            const Status settled = check(routes);
            ASSERT_NE(settled.state(), Status::CHECKING_FOR_UPDATES);
            if (prepared && storage->get_build_id(Depot::NEXT) == std::to_string(build)) complete_next();
          };
          if (o.is != order::forged_first) about_build(honest_routes(build));
          if (o.is == order::after_other_offer || way.is == build_role::offered_then_not) {
            ASSERT_NE(check(other_offer).state(), Status::CHECKING_FOR_UPDATES);
          }
          if (forged.before) forged.before(*pipeline);
          about_build(forged_routes);
          if (HasFatalFailure()) return;
          if (way.promoted && storage->get_build_id(Depot::NEXT) == std::to_string(build)) {
            // Installed with whatever the forged answer left, its keys all present.
            drop_pipeline();
            auto s = reload();
            ASSERT_TRUE(s->set_capsule_key(std::to_string(build), "core", kKeyName) && s->promote_next_to_current());
            restart();
            ASSERT_EQ(storage->get_build_id(Depot::CURRENT), std::to_string(build));
          }
          if (restarted) restart();
          if (value.undone == undone_by::setting) forged.undo(*pipeline, storage);
          if (HasFatalFailure()) return;

          for (const auto& loss : kLosses) {
            SCOPED_TRACE(std::string("then an honest check, ") + loss.name);
            if (!loss.files.empty()) {
              drop_pipeline();
              for (const char* name : loss.files) std::filesystem::remove(file(name));
              restart();
            }
            const Status settled = check(honest_routes(build));
            EXPECT_NE(settled.state(), Status::CHECKING_FOR_UPDATES);
            EXPECT_NE(settled.state(), Status::UPDATER_ERROR) << settled.error_code() << ": " << settled.error_message();
            EXPECT_EQ(storage->get_build_group(std::to_string(build)), kHonestGroup);
            // Forged bytes a check took are undone by a signed capsule that does not open with
            // them, which only the road brings: the whole road's table holds that row.
            if (value.undone != undone_by::failed_open) {
              EXPECT_EQ(key_bytes(), kHonestKey);
            }
            // A build prepared from a forged answer and not offered now keeps no group.
            const std::string next = storage->get_build_id(Depot::NEXT);
            if (!next.empty() && next != std::to_string(build)) {
              EXPECT_EQ(storage->get_build_group(next), "") << next;
            }
            if (next == "43" && build == 43) {
              EXPECT_EQ(as_offered(storage->get_depository(Depot::NEXT)), as_offered(honest_43));
            }
          }
        }
}

// The test's name of a value of the list: its words run together.
std::string value_test_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  bool upper = true;
  for (const char c : qorv::pipeline::unsigned_values()[info.param].name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = upper || c == ' ';
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryValue, RoadGroupsValueTest,
                         ::testing::Range<std::size_t>(0, qorv::pipeline::unsigned_values().size()), value_test_name);

// The same table over the whole road: each value of the list forged in each role and order, then
// what the road does with the answer (the download of its depots, the checks of each capsule, its
// unpacking, readiness, the install as the installer makes it, a restart), then honest answers.
// The server holds the signed capsules of depot "core" of builds 42 and 43 under the honest key;
// the test's placeholders of their MAC, size and signature in any details stand for them.
class RoadWholeTest : public RoadGroupsTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = new qorv::test::TempDir();
    std::filesystem::create_directories(folder_->path() / "site");
    json recipe = {{"out", (folder_->path() / "site").string()}, {"host", kHosts[0]}, {"sign", true}, {"depots", json::array()}};
    for (const int build : {42, 43})
      recipe["depots"].push_back(
          {{"name", "core-" + std::to_string(build)},
           {"files", {{{"name", "data.bin"}, {"mode", 420}, {"data_hex", pattern_hex(2 * 4096, build)}}}},
           {"capsule_extra", {{"key", {{"name", kKeyName}, {"key", kHonestKey}}}}}});
    site_ = new json(qorv::test::make_update_site(recipe));
    bodies_ = new std::map<std::string, std::string>();
    for (const auto& [path, route] : (*site_)["routes"].items())
      if (route.contains("body_file")) (*bodies_)[path] = route["body_file"].get<std::string>();
  }
  static void TearDownTestSuite() {
    delete bodies_;
    delete site_;
    delete folder_;
    bodies_ = nullptr;
    site_ = nullptr;
    folder_ = nullptr;
  }

  RoadWholeTest() {
    configuration->public_key = (*site_)["public_key"].get<std::string>();
    depot_bodies = bodies_;
    // Build 42's signed capsule, which the installed depot came from (its files are not unpacked).
    installed_record = [](Depot& core) {
      core.set_mac(capsule(42)["mac"].get<std::string>());
      core.set_size(capsule(42)["size"].get<std::uint64_t>());
      auto* signatures = core.mutable_signatures();
      signatures->set_version(1);
      signatures->add_signatures()->set_signature(capsule(42)["signatures"][0].get<std::string>());
    };
  }

  static const json& capsule(int build) { return (*site_)["depots"]["core-" + std::to_string(build)]; }
  // The bytes build `build` installs in its depot "core".
  static std::string honest_bytes(int build) {
    const std::string hex = pattern_hex(2 * 4096, build);
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }

  // `routes` with the placeholders of the capsules of 42 and 43 made the capsules' own values.
  static Routes real(Routes routes) {
    const auto found = routes.find(kUpdateDocs + "/details.json");
    if (found == routes.end()) return routes;
    json details = json::parse(found->second);
    for (auto& depot : details["depots"])
      for (const int build : {42, 43}) {
        if (depot.value("mac", std::string()) != mac_of(build)) continue;
        depot["mac"] = capsule(build)["mac"];
        if (depot["size"] == 1000) depot["size"] = capsule(build)["size"];
        if (depot["signatures"]["signatures"][0]["signature"] == "ab")
          depot["signatures"]["signatures"][0]["signature"] = capsule(build)["signatures"][0];
      }
    found->second = details.dump();
    return routes;
  }

  void fresh_data() {
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }

  // Serves every job (documents from `routes`, depots from the capsules) until the road has
  // nothing on its way: no job unanswered and the status no download's. The bound is one only a
  // hung road reaches.
  void settle(const Routes& routes) {
    const auto hung = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(60), hung_at_);
    for (;;) {
      serve(routes);
      const auto state = pipeline->get_status().state();
      const bool on_its_way = state == Status::UPDATE_DOWNLOADING || state == Status::UPDATE_UNPACKING ||
                              state == Status::CHECKING_FOR_UPDATES;
      if (!on_its_way && answered >= downloader->taken().size()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), hung)
          << "the road holds " << Status::State_Name(state) << " with nothing on its way";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Serves `routes` and the depots until `done`; false at a bound only a hung road reaches.
  bool serve_until(const Routes& routes, const std::function<bool()>& done) {
    for (;;) {
      serve(routes);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > hung_at_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Serves `routes` and the depots until no key is left to prove and nothing is left unanswered.
  bool serve_proofs(const Routes& routes) {
    return serve_until(routes, [&] { return storage->get_unproven_keys().empty() && answered >= downloader->taken().size(); });
  }

  // One road on `routes`: the check, the download of the build it offers up to the road's end,
  // and, when it is ready and `install`, the install as the installer makes it and a restart.
  Status road(const Routes& routes, bool install) {
    Status settled = check(routes);
    if (settled.state() == Status::UPDATE_AVAILABLE) pipeline->download_updates();
    settle(routes);
    settled = pipeline->get_status();
    if (install && settled.state() == Status::UPDATE_READY) {
      EXPECT_TRUE(pipeline->change_status(Status::UPDATE_READY, Status::UPDATE_INSTALLING));
      drop_pipeline();
      EXPECT_TRUE(reload()->promote_next_to_current());
      restart();
    }
    return settled;
  }

  // The installed build is `build` with its own depot, group and key, and a check says so.
  void expect_honest(int build, bool own_files) {
    const std::string id = std::to_string(build);
    ASSERT_EQ(storage->get_build_id(Depot::CURRENT), id);
    EXPECT_EQ(storage->get_build_group(id), kHonestGroup);
    EXPECT_EQ(key_bytes(), kHonestKey);
    if (!own_files) return;
    const Depot core = storage->get_depot(id, "core");
    EXPECT_EQ(core.state(), Depot::PRESENT);
    EXPECT_EQ(core.mac(), capsule(build)["mac"].get<std::string>());
    std::ifstream in(std::filesystem::path(data_) / "depots" / id / "core" / "data.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == honest_bytes(build)) << "build " << id << "'s depot holds other bytes (" << bytes.size() << ")";
  }

  // What is left of the test's own limit, counted from its start: a wait a fault leaves open ends
  // the test in a failure within that limit, however long the rows before it took.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(hung_at_ - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  }
  const std::chrono::steady_clock::time_point hung_at_ = std::chrono::steady_clock::now() + qorv::test::hung_bound();

  static qorv::test::TempDir* folder_;
  static json* site_;
  static std::map<std::string, std::string>* bodies_;
};

qorv::test::TempDir* RoadWholeTest::folder_ = nullptr;
json* RoadWholeTest::site_ = nullptr;
std::map<std::string, std::string>* RoadWholeTest::bodies_ = nullptr;

class RoadWholeValueTest : public RoadWholeTest, public ::testing::WithParamInterface<std::size_t> {};

// A road step that ends with nothing on its way ends the road in a named error, never in a status
// of the download that nothing will change (every check refused while it stands), and the next
// honest road, at once or after a restart, installs the build: a record of the prepared build
// naming a dependency no depot of it has, or depots depending on each other (kept from before
// such details were refused), and the prepared build's group lost while its depot downloads.
TEST_F(RoadWholeTest, ARoadStepEndsInAMoveOrANamedErrorAndTheNextRoadGoesOn) {
  const struct {
    const char* name;
    std::function<void(Depository&)> change;  // the prepared record, as stored
    bool group_lost;
    std::int32_t error;
  } cases[] = {
      {"a dependency on no depot of the build", [](Depository& d) { d.mutable_depots(0)->add_depends_on("ghost"); }, false,
       qorv::pipeline::pipeline_constants::error_depot_unpack},
      {"two depots depending on each other",
       [](Depository& d) {
         Depot extra = d.depots(0);
         extra.set_name("extra");
         extra.add_depends_on("core");
         d.mutable_depots(0)->add_depends_on("extra");
         *d.add_depots() = extra;
       },
       false, qorv::pipeline::pipeline_constants::error_depot_unpack},
      {"the group lost during the download", [](Depository&) {}, true, qorv::pipeline::pipeline_constants::error_check},
  };
  const Routes honest = real(honest_routes(43));
  for (const auto& c : cases)
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restarted ? " | a restart before the next road" : ""));
      fresh_data();
      install_42();
      if (HasFatalFailure()) return;
      restart();
      ASSERT_EQ(check(honest).state(), Status::UPDATE_AVAILABLE);
      Depository prepared = storage->get_depository(Depot::NEXT);
      c.change(prepared);
      ASSERT_TRUE(storage->save_next_depository(prepared));
      pipeline->download_updates();
      if (c.group_lost) {
        ASSERT_TRUE(storage->remove_build_group("43"));
      }
      settle(honest);
      if (HasFatalFailure()) return;
      const Status ended = pipeline->get_status();
      EXPECT_EQ(ended.state(), Status::UPDATER_ERROR) << Status::State_Name(ended.state());
      EXPECT_EQ(ended.error_code(), c.error) << ended.error_message();
      if (restarted) restart();
      EXPECT_EQ(road(honest, true).state(), Status::UPDATE_READY);
      expect_honest(43, true);
    }
}

// After a lost key store the key document's key is proved on the installed depot's signed capsule,
// downloaded again. A proof download that fails in every form (a server down for it) is made again
// within the run on the road's retry schedule and is never the road's error: the key is kept or
// refused without a restart. A server that never answers it is asked once per wait of the
// schedule and then no more in that run; the key stays one to prove and the next start takes it
// up, as it does a proof whose retry still waits (a key document meanwhile fetches nothing). A
// download the downloader refuses, or one whose capsule the record's signature does not sign, is
// tried again the same way.
TEST_F(RoadWholeTest, AFailedProofDownloadIsMadeAgainWithinTheRunOnTheRetrySchedule) {
  using qorv::pipeline::depot_road;
  const auto refusing = std::make_shared<RefusingDownloader>();
  downloader = refusing;
  const std::size_t forms = 2;  // xz, then plain
  const std::size_t attempts_in_a_run = depot_road::proof_retry_ticks.size() + 1;
  const struct {
    const char* name;
    bool forged;
    std::size_t failed_attempts;
    bool restart_while_waiting = false;  // the engine started again while the retry waits
    int refused = 0;  // proof downloads the downloader refuses first
    bool other_signature = false;  // the installed record signs other bytes: no download proves anything
  } cases[] = {{"an honest key, the record's signature not the capsule's", false, 0, false, 0, true},
               {"an honest key, the proof failing once", false, 1},
               {"an honest key, the downloader refusing the proof download once", false, 0, false, 1},
               {"a forged key, the proof failing once", true, 1},
               {"a forged key, the proof failing twice", true, 2},
               {"a forged key, the proof failing once, a restart while its retry waits", true, 1, true},
               {"a forged key, the server down for the proof all the run", true, attempts_in_a_run}};
  const auto depot_jobs = [&] {
    std::size_t n = 0;
    for (const auto& [kind, job] : downloader->taken()) n += kind == "file";
    return n;
  };
  const auto unproven = [&] { return storage->get_unproven_keys().count(kKeyName) != 0; };
  const Routes honest = real(honest_routes(42));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A retry waiting longer than a test may: only the start takes the proof up then.
    configuration->downloads.retry_tick_ms = c.restart_while_waiting ? 10000 : 1;
    fresh_data();
    const auto signed_record = installed_record;
    if (c.other_signature)
      installed_record = [&](Depot& core) {
        signed_record(core);
        core.mutable_signatures()->mutable_signatures(0)->set_signature(capsule(43)["signatures"][0].get<std::string>());
      };
    install_42();
    installed_record = signed_record;
    if (HasFatalFailure()) return;
    restart();
    Routes refresh = honest;
    if (c.forged)
      refresh[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "3", kKeyName, "Zm9yZ2VkIGtleSE=").dump();
    depot_failures_left = forms * c.failed_attempts;
    refusing->refusals_left = c.refused;
    const std::size_t jobs_before = depot_jobs();
    const std::size_t from = record.size();
    lose_keys();
    if (c.other_signature) {
      // Each download brings no verdict: one per wait of the schedule, the key kept to prove.
      ASSERT_TRUE(serve_until(refresh, [&] { return depot_jobs() - jobs_before >= attempts_in_a_run; }))
          << depot_jobs() - jobs_before << " proof downloads";
      EXPECT_TRUE(unproven());
      EXPECT_EQ(key_bytes(), kHonestKey);
      continue;
    }
    ASSERT_TRUE(serve_until(refresh, [&] { return depot_failures_left == 0 && answered >= downloader->taken().size(); }))
        << "the proof was not asked " << c.failed_attempts << " times";
    if (c.failed_attempts == attempts_in_a_run) {
      // must expire: longer than the schedule's waits at this tick, so a download past them would come
      std::this_thread::sleep_for(std::chrono::seconds(3));
      serve(refresh);
      EXPECT_EQ(depot_jobs() - jobs_before, forms * attempts_in_a_run) << "asked again after the run's retries";
      EXPECT_TRUE(unproven());
      EXPECT_EQ(key_bytes(), "Zm9yZ2VkIGtleSE=");
    }
    if (c.restart_while_waiting) {
      // A later key document's end while the retry waits fetches nothing before the wait is over.
      Routes later = refresh;
      later[access(kHonestGroup, "iat.json")] = R"({"lastModified": 4})";
      later[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "4", kKeyName, "Zm9yZ2VkIGtleSE=").dump();
      check(later);
      // must expire: that end is taken on another thread, and a download it began would be asked by then
      std::this_thread::sleep_for(std::chrono::seconds(3));
      serve(later);
      EXPECT_EQ(depot_jobs() - jobs_before, forms * c.failed_attempts) << "fetched again before the retry's wait";
    }
    if (c.restart_while_waiting || c.failed_attempts == attempts_in_a_run) pipeline->restart();
    ASSERT_TRUE(serve_until(refresh, [&] {
      return depot_jobs() - jobs_before > forms * c.failed_attempts && answered >= downloader->taken().size() && !unproven();
    })) << "the proof never ended: " << depot_jobs() - jobs_before << " depot downloads";
    EXPECT_EQ(depot_jobs() - jobs_before, forms * c.failed_attempts + 1);
    const auto seen = record.all();
    for (auto i = from; i < seen.size(); ++i)
      EXPECT_NE(seen[i].state(), Status::UPDATER_ERROR) << seen[i].error_code() << ": " << seen[i].error_message();
    if (c.forged) {
      EXPECT_EQ(key_bytes(), "(none)") << "the forged key was kept";
      // The honest key the next document brings is proved in turn.
      check(honest);
      ASSERT_TRUE(serve_proofs(honest));
    }
    EXPECT_EQ(key_bytes(), kHonestKey);
    EXPECT_FALSE(unproven());
  }
}

// A proof download's relay is retired when the proof ends: a report that comes through it later
// (a job of the ended proof still reporting) changes nothing, as a retired relay of the road's own
// downloads changes nothing.
TEST_F(RoadWholeTest, AReportThroughTheRelayOfAnEndedProofChangesNothing) {
  configuration->downloads.retry_tick_ms = 1;
  fresh_data();
  install_42();
  if (HasFatalFailure()) return;
  restart();
  struct seen_relay {
    std::mutex mutex;
    std::shared_ptr<qorv::pipeline::download_sink> relay;
  };
  auto seen = std::make_shared<seen_relay>();
  qorv::pipeline::set_report_hook([seen](const char* name, const std::shared_ptr<qorv::pipeline::download_sink>& relay) {
    std::lock_guard lock(seen->mutex);
    if (std::string(name) == "proof_failed" && !seen->relay) seen->relay = relay;
  });
  const Routes honest = real(honest_routes(42));
  depot_failures_left = 2;  // the first proof fails in both forms; its retry proves the key
  lose_keys();
  const bool proved = serve_until(honest, [&] { return depot_failures_left == 0 && answered >= downloader->taken().size(); }) &&
                      serve_proofs(honest);
  qorv::pipeline::set_report_hook({});
  ASSERT_TRUE(proved) << "the proof never ended";
  std::shared_ptr<qorv::pipeline::download_sink> ended;
  {
    std::lock_guard lock(seen->mutex);
    ended = seen->relay;
  }
  ASSERT_NE(ended, nullptr) << "no proof failed";
  const std::string mac = capsule(42)["mac"].get<std::string>();
  const auto cached = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_))
      if (entry.path().filename() == mac) return true;
    return false;
  };
  ASSERT_TRUE(cached()) << "the proved capsule is not cached";
  const std::size_t statuses = record.size();
  auto& late = dynamic_cast<qorv::pipeline::depot_sink&>(*ended);
  late.remove_from_cache(mac);
  late.set_error(799, "late");
  EXPECT_TRUE(cached()) << "a late report of the ended proof emptied the cache";
  EXPECT_EQ(record.size(), statuses) << ::testing::PrintToString(record.states());
  EXPECT_EQ(key_bytes(), kHonestKey);
}

// A restart at each step of the start's key refresh after a lost key store, its key document forged (the
// refresh posted or its stamp asked, its key document asked, the document merged and its proof
// download asked), and a second restart with the refresh or the proof still open: each leaves
// every state file whole, and the next honest road leaves the installed build the publisher's key.
TEST_F(RoadWholeTest, ARestartAtEachStepOfAKeyRefreshLeavesTheHonestKeyAfterTheNextHonestRoad) {
  const auto whole_state_files = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(entry.path().extension(), ".json") << entry.path() << " left beside the state files";
      EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << entry.path() << " is torn:\n" << text;
    }
  };
  // Waits until a download whose address ends with `what` is asked, the `from`th or later.
  const auto asked = [&](std::size_t from, const std::string& what) {
    return qorv::test::eventually([&] {
      const auto jobs = downloader->taken();
      for (auto i = from; i < jobs.size(); ++i)
        if (jobs[i].second->getUrl().ends_with(what)) return true;
      return false;
    }, left());
  };
  Routes forged = real(honest_routes(42));
  forged[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "3", kKeyName, "Zm9yZ2VkIGtleSE=").dump();
  const struct {
    const char* step;
    int answered;  // the refresh's downloads answered before the restart; -1: none waited for
    const char* open;  // what is asked and open then
  } steps[] = {{"it was posted", -1, ""},
               {"its key document asked", 0, "/content.json"},
               {"its document merged, its proof asked", 1, "/depots/core-42.xz"}};
  for (const auto& at : steps)
    for (const int restarts : {1, 2}) {
      SCOPED_TRACE(std::string("a restart when ") + at.step + (restarts == 2 ? ", and again with it open" : ""));
      fresh_data();
      install_42();
      if (HasFatalFailure()) return;
      depot_bodies = nullptr;  // depot downloads stay open
      restart();
      const std::size_t mark = downloader->taken().size();
      lose_keys();
      if (at.answered >= 0) {
        ASSERT_TRUE(asked(mark, "/content.json"));
      }
      if (at.answered == 1) {
        serve(forged);
        ASSERT_TRUE(asked(mark, at.open)) << "the refresh stopped before " << at.step;
        EXPECT_EQ(key_bytes(), "Zm9yZ2VkIGtleSE=");
      }
      for (int i = 0; i < restarts; ++i) {
        whole_state_files();
        const std::size_t again = downloader->taken().size();
        restart();
        if (i + 1 < restarts) {
          ASSERT_TRUE(asked(again, at.answered == 1 ? at.open : "/content.json")) << "nothing open after the restart";
        }
      }
      depot_bodies = bodies_;
      const Status settled = road(real(honest_routes(42)), true);
      EXPECT_TRUE(settled.state() == Status::NO_UPDATES || settled.state() == Status::FEATURE_KEYS_AVAILABLE)
          << Status::State_Name(settled.state()) << " " << settled.error_code() << ": " << settled.error_message();
      // The proofs the road's documents began end on their own.
      EXPECT_TRUE(serve_proofs(real(honest_routes(42))));
      EXPECT_EQ(key_bytes(), kHonestKey);
      whole_state_files();
    }
}

// Whatever a forged answer left on the road (a download that cannot end, a depot of other bytes,
// a key that does not open the build's capsule, a build ready with less than it needs), the
// honest build is installed within two honest roads with its own bytes, group and key, and stays
// so after a lost store. The table undoes nothing itself: a user's channel setting made for the
// forgery is set back, as the user would; everything else is the road's own to undo.
TEST_P(RoadWholeValueTest, EveryForgedValueOfEveryRoleGivesWayOnTheWholeRoad) {
  const unsigned_value& value = qorv::pipeline::unsigned_values()[GetParam()];
  const auto variants = kForgeries.find(value.name);
  ASSERT_NE(variants, kForgeries.end()) << "no forgery of " << value.name;
  for (const auto& forged : variants->second)
    for (const auto& way : kRoleWays)
      for (const auto& o : kOrders)
        for (const bool lost_first : {false, true}) {
        // A build first offered, or offered with nothing of it prepared, has no answer before the
        // forged one: any earlier answer would make it prepared, a role of its own.
        if ((way.is == build_role::first_offer || way.is == build_role::offered) && o.is != order::forged_first) continue;
        // The store lost before the forged answer: the installed build's group and keys come back
        // from the first answers, forged or not.
        if (lost_first && (way.is != build_role::installed || o.is != order::forged_first)) continue;
        SCOPED_TRACE(std::string(value.name) + ": " + forged.variant + " | role " + std::to_string(static_cast<int>(way.is)) +
                     way.how + " | " + o.name + (lost_first ? " | the store lost first" : ""));
        fresh_data();
        if (way.is != build_role::first_offer) install_42();
        if (HasFatalFailure()) return;
        restart();
        if (lost_first) lose_store();
        const int build = way.is == build_role::first_offer || (way.is == build_role::installed && !way.promoted) ? 42 : 43;
        Routes forged_routes = honest_routes(build);
        forged.forge(forged_routes, build);
        forged_routes = real(forged_routes);
        Routes other_offer = honest_routes(44);
        other_offer.erase(kUpdateDocs + "/details.json");
        if (o.is != order::forged_first) road(real(honest_routes(build)), false);
        if (o.is == order::after_other_offer || way.is == build_role::offered_then_not) {
          ASSERT_NE(check(other_offer).state(), Status::CHECKING_FOR_UPDATES);
        }
        if (forged.before) forged.before(*pipeline);
        road(forged_routes, true);
        if (HasFatalFailure()) return;
        restart();
        if (value.undone == undone_by::setting) forged.undo(*pipeline, storage);
        if (HasFatalFailure()) return;

        const Routes honest = real(honest_routes(build));
        for (int roads = 0; roads < 2; ++roads) {
          road(honest, true);
          if (HasFatalFailure()) break;
          // Within two roads the build is installed with its group and key (a road the restart's
          // download held back from its check is one of the two).
          if (storage->get_build_id(Depot::CURRENT) == std::to_string(build) &&
              storage->get_build_group(std::to_string(build)) == kHonestGroup && key_bytes() == kHonestKey)
            break;
        }
        if (HasFatalFailure()) return;
        const bool own_files = way.is == build_role::first_offer || build == 43;
        expect_honest(build, own_files);
        for (const bool lost : {false, true}) {
          SCOPED_TRACE(lost ? "after a lost store" : "the next honest road");
          if (lost) lose_store();
          // Nothing new, or keys that came back.
          const Status settled = road(honest, true);
          EXPECT_TRUE(settled.state() == Status::NO_UPDATES || settled.state() == Status::FEATURE_KEYS_AVAILABLE)
              << Status::State_Name(settled.state()) << " " << settled.error_code() << ": " << settled.error_message();
          expect_honest(build, own_files);
        }
      }
}

INSTANTIATE_TEST_SUITE_P(EveryValue, RoadWholeValueTest,
                         ::testing::Range<std::size_t>(0, qorv::pipeline::unsigned_values().size()), value_test_name);

// Every member of a depot and of a build's record that details give is a value of the list (so the
// check compares it and the test above forges it); the rest is the machine's own.
TEST(UnsignedValuesTest, EveryMemberTheDetailsGiveIsAValueOfTheList) {
  const std::set<std::string> machines_own = {
      "Depot.state", "Depot.local_folder", "Depot.files",
      // The installed build's region; the depots are values by member; the details' group is
      // given beside the record; the other two no details give.
      "Depository.region", "Depository.depots", "Depository.access_group", "Depository.lockdown_name",
      "Depository.app_id"};
  std::set<std::string> listed;
  for (const auto& value : qorv::pipeline::unsigned_values()) {
    if (value.member == qorv::pipeline::details_member::build) listed.insert("Depository." + std::string(value.field));
    if (value.member == qorv::pipeline::details_member::depot || value.member == qorv::pipeline::details_member::depot_names)
      listed.insert("Depot." + std::string(value.field));
  }
  for (const auto* message : {Depot::descriptor(), Depository::descriptor()})
    for (int i = 0; i < message->field_count(); ++i) {
      const std::string name = message->name() + "." + message->field(i)->name();
      EXPECT_NE(listed.count(name) + machines_own.count(name), 0u) << name << " is no value of the list";
    }
}

// A record that names a depot twice (kept from before such details were refused) is not the same
// build as one naming it once, whichever entry carries the bytes the single one does.
TEST(UnsignedValuesTest, ADepotNamedTwiceIsNoListOfOne) {
  Depot core = qorv::pipeline::test::make_depot("core", Depot::ABSENT);
  Depot other = core;
  other.set_mac(mac_of(42));
  const Depository once = make_depository("43", "4.43", {core});
  for (const auto& twice : {make_depository("43", "4.43", {other, core}), make_depository("43", "4.43", {core, other}),
                            make_depository("43", "4.43", {core, core})}) {
    const auto* differs = qorv::pipeline::first_difference(twice, once);
    ASSERT_NE(differs, nullptr);
    EXPECT_EQ(differs->name, "the depot list");
  }
  EXPECT_EQ(qorv::pipeline::first_difference(once, once), nullptr);
}

// A prepared build whose group was dropped (a summary offered another build whose details did not
// come, or the groups were lost) is not ready, neither then nor at a start, and cannot be
// installed; the next check offering it asks its details again, and they make it ready with its group.
TEST_F(RoadGroupsTest, APreparedBuildWhoseGroupWasDroppedIsReadyOnlyOnceItsDetailsCameAgain) {
  install_42();
  if (HasFatalFailure()) return;
  restart();
  ASSERT_NE(check(honest_routes(43)).state(), Status::CHECKING_FOR_UPDATES);
  complete_next();
  restart();
  ASSERT_EQ(pipeline->get_status().state(), Status::UPDATE_READY);

  Routes other_offer = honest_routes(44);
  other_offer.erase(kUpdateDocs + "/details.json");
  const struct {
    const char* name;
    std::function<Status()> drop;
  } drops[] = {{"a summary offering another build", [&] { return check(other_offer); }},
               {"lost groups, then a summary offering the installed build", [&] {
                  drop_pipeline();
                  std::filesystem::remove(file("groups.json"));
                  restart();
                  // Its key document does not come: the check brings no new key.
                  Routes no_keys = honest_routes(42);
                  no_keys.erase(access(kHonestGroup, "content.json"));
                  return check(no_keys);
                }}};
  for (const auto& way : drops)
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (restarted ? " | after a restart" : " | at once"));
      EXPECT_NE(way.drop().state(), Status::UPDATE_READY);
      ASSERT_EQ(storage->get_build_id(Depot::NEXT), "43");
      ASSERT_EQ(storage->get_build_group("43"), "");
      if (restarted) restart();
      EXPECT_NE(pipeline->get_status().state(), Status::UPDATE_READY);
      EXPECT_FALSE(pipeline->change_status(Status::UPDATE_READY, Status::UPDATE_INSTALLING));

      // The same build offered with no group in its details is still not ready.
      Routes no_group = honest_routes(43);
      no_group[kUpdateDocs + "/details.json"] = details_of(43, "", mac_of(43)).dump();
      EXPECT_NE(check(no_group).state(), Status::UPDATE_READY);
      EXPECT_EQ(storage->get_build_group("43"), "");

      EXPECT_EQ(check(honest_routes(43)).state(), Status::UPDATE_READY);
      EXPECT_EQ(storage->get_build_group("43"), kHonestGroup);
      EXPECT_EQ(storage->get_build_id(Depot::NEXT), "43");
    }
}

// Build 42 installed with its group and key, build 43 prepared with its group; what the check finds
// lost in turn. Each summary offer (the installed build, the prepared one, another) is answered
// honestly: whatever branch the check takes, it settles, and a lost group or key of the installed
// build comes back in that one check when the summary offers it.
TEST_F(RoadGroupsTest, EveryBranchOfTheCheckSettlesWhateverItsInputsLost) {
  const struct {
    const char* lost;
    std::vector<const char*> files;
  } inputs[] = {{"nothing", {}},
                {"the keys", {"keys.json", "key_digests.json"}},
                {"the groups", {"groups.json"}},
                {"the keys and the groups", {"keys.json", "key_digests.json", "groups.json"}},
                {"the installed record", {"current.json"}},
                {"the prepared record", {"next.json"}},
                {"everything", {"keys.json", "key_digests.json", "groups.json", "current.json", "next.json"}}};
  for (const auto& input : inputs)
    for (const int offered : {42, 43, 44}) {
      SCOPED_TRACE(std::string(input.lost) + " lost, the summary offers " + std::to_string(offered));
      restart_with_only_42_installed();
      if (HasFatalFailure()) return;
      ASSERT_NE(check(honest_routes(43)).state(), Status::CHECKING_FOR_UPDATES);
      complete_next();
      drop_pipeline();
      for (const char* name : input.files) std::filesystem::remove(file(name));
      restart();
      const Status settled = check(honest_routes(offered));
      EXPECT_NE(settled.state(), Status::CHECKING_FOR_UPDATES) << "the check waits on nothing";
      if (settled.state() == Status::UPDATER_ERROR) {
        EXPECT_FALSE(settled.error_message().empty()) << settled.error_code();
      }
      if (offered == 42 && storage->get_build_id(Depot::CURRENT) == "42") {
        EXPECT_EQ(storage->get_build_group("42"), kHonestGroup);
        EXPECT_EQ(key_bytes(), kHonestKey);
      }
    }
}

// The installed build's keys are lost and no group is known to fetch them from, while the summary
// names no build the details could be asked of: the check ends at once in a named error, and
// asks nothing it would then wait on.
TEST_F(RoadGroupsTest, MissingKeysWithNoGroupAndNoBuildToAskEndTheCheckInANamedError) {
  install_42();
  for (const char* name : {"keys.json", "key_digests.json", "groups.json"}) std::filesystem::remove(file(name));
  restart();
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  const auto asked = downloader->taken().size();
  pipeline->on_update_check_result({"", {}});
  const Status status = pipeline->get_status();
  EXPECT_EQ(status.state(), Status::UPDATER_ERROR);
  EXPECT_EQ(status.error_code(), qorv::pipeline::pipeline_constants::error_check);
  EXPECT_NE(status.error_message().find("no access group is known"), std::string::npos) << status.error_message();
  EXPECT_EQ(downloader->taken().size(), asked);
}

// A check whose documents never come (a server that accepts and says nothing, beneath the
// downloader's own limits) ends by its deadline with a named error; one whose jobs the downloader
// refuses ends at once.
TEST_F(RoadGroupsTest, ACheckEndsByItsDeadlineOrAtOnceWhenItsJobsAreRefused) {
  configuration->downloads.check_deadline_seconds = 1;
  install_42();
  restart();
  const auto from = record.size();
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  const int ended = record.wait_for([](const Status& s) { return s.state() != Status::CHECKING_FOR_UPDATES; }, from);
  ASSERT_GE(ended, 0) << "the check never ended";
  const Status status = record.all()[ended];
  EXPECT_EQ(status.state(), Status::UPDATER_ERROR);
  EXPECT_EQ(status.error_code(), qorv::pipeline::pipeline_constants::error_check);
  EXPECT_NE(status.error_message().find("did not end within"), std::string::npos) << status.error_message();

  struct Refusing : RecordingDownloader {
    void enqueueMemoryDownload(const std::shared_ptr<dl::DownloadJob>&) override { throw std::runtime_error("full"); }
    void enqueueFileDownload(const std::shared_ptr<dl::DownloadJob>&) override { throw std::runtime_error("full"); }
  };
  downloader = std::make_shared<Refusing>();
  restart();
  EXPECT_EQ(pipeline->check_for_updates(), Status::UPDATER_ERROR);
  EXPECT_EQ(pipeline->get_status().error_code(), qorv::pipeline::pipeline_constants::error_check);

  // The same for the depots of a prepared build: the download ends in an error, never in an
  // UPDATE_DOWNLOADING that nothing will change.
  Depot core = qorv::pipeline::test::make_depot("core", Depot::ABSENT);
  core.set_url(kHosts[0] + "/depots/core-43");
  core.set_mac(mac_of(43));
  core.set_required(true);
  core.mutable_signatures()->add_signatures()->set_signature("ab");
  ASSERT_TRUE(storage->save_next_depository(make_depository("43", "4.43", {core})));
  ASSERT_TRUE(pipeline->change_status(Status::UPDATER_ERROR, Status::UPDATE_AVAILABLE));
  pipeline->download_updates();
  EXPECT_EQ(pipeline->get_status().state(), Status::UPDATER_ERROR);
  EXPECT_NE(pipeline->get_status().error_message().find("depot downloads: the downloader took none"), std::string::npos)
      << pipeline->get_status().error_message();
}

// A depot the road marks requested is handed to the downloader or ends the road in a named error,
// also when its cached copy cannot be used or there is no folder to download into: the road never
// stays UPDATE_DOWNLOADING with nothing on its way (every later check would return early on it).
TEST_F(RoadGroupsTest, EveryDepotTheRoadRequestsIsFetchedOrTheRoadEndsInAnError) {
  const struct {
    const char* name;
    bool cached;     // a capsule of the depot's MAC in the cache
    bool no_folder;  // no private folder to copy it to or download into
    bool disk_full;  // the copy cannot be written (the file size limit stands in for a full disk)
  } cases[] = {{"cached, no folder for the copy", true, true, false},
               {"cached, the copy cannot be written", true, false, true},
               {"not cached, no folder to download into", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_with_only_42_installed();
    if (HasFatalFailure()) return;
    ASSERT_EQ(check(honest_routes(43)).state(), Status::UPDATE_AVAILABLE);
    drop_pipeline();
    const std::filesystem::path data(data_);
    std::filesystem::create_directories(data / "cache");
    if (c.cached) std::ofstream(data / "cache" / mac_of(43), std::ios::binary) << std::string(64 * 1024, 'x');
    if (c.no_folder) {
      std::filesystem::remove_all(data / "temp");
      std::ofstream(data / "temp") << "not a folder";
    }
    restart();
    ASSERT_TRUE(pipeline->change_status(pipeline->get_status().state(), Status::UPDATE_AVAILABLE));
    const auto jobs_before = downloader->taken().size();
    {
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit old_limit{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      rlimit full = old_limit;
      if (c.disk_full) full.rlim_cur = 16 * 1024;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
      pipeline->download_updates();
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      std::signal(SIGXFSZ, old_handler);
    }
    const Status status = pipeline->get_status();
    const auto jobs = downloader->taken();
    for (const auto& depot : storage->get_depots("43")) {
      if (depot.state() != Depot::REQUESTED && depot.state() != Depot::DOWNLOADING) continue;
      const bool fetched = std::any_of(jobs.begin() + static_cast<std::ptrdiff_t>(jobs_before), jobs.end(), [&](const auto& job) {
        return job.first == "file" && job.second->getUrl().find("/depots/core-43") != std::string::npos;
      });
      EXPECT_TRUE(fetched || status.state() == Status::UPDATER_ERROR)
          << depot.name() << " is " << Depot::State_Name(depot.state()) << " with nothing on its way; the road is "
          << Status::State_Name(status.state());
    }
    if (status.state() == Status::UPDATER_ERROR) {
      EXPECT_FALSE(status.error_message().empty());
    }
  }
}

// A check that settled well within its deadline stays as it settled once the deadline has passed:
// its watch ended at its next look. The deadline is a time on the clock (one second and a tenth
// after the check began): the test waits for the clock to pass it, then for every look due by then.
TEST_F(RoadGroupsTest, ACheckThatSettledIsNotEndedAgainByItsDeadline) {
  configuration->downloads.check_deadline_seconds = 1;
  install_42();
  restart();
  const auto from = record.size();
  ASSERT_EQ(check(honest_routes(42)).state(), Status::NO_UPDATES);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1200));
  qorv::concurrent::dpBackgroundQueue()->wait();
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES) << pipeline->get_status().error_message();
  for (auto i = from; i < record.size(); ++i) EXPECT_NE(record.all()[i].state(), Status::UPDATER_ERROR);
}

// A prepared build whose depots a user needs are all present is ready only once no depot of it is
// still on its way (an optional one the user asked for): a download asked then leaves it available.
TEST_F(RoadGroupsTest, APreparedBuildIsNotReadyWhileOneOfItsDepotsIsOnItsWay) {
  install_42();
  restart();
  Routes routes = honest_routes(43);
  json details = details_of(43, kHonestGroup, mac_of(43));
  json extra = details["depots"][0];
  extra["name"] = "extra";
  extra["url"] = "/depots/extra-43";
  extra["mac"] = mac_of(43, 'c');
  extra["required"] = false;
  details["depots"].push_back(extra);
  routes[kUpdateDocs + "/details.json"] = details.dump();
  ASSERT_EQ(check(routes).state(), Status::UPDATE_AVAILABLE);
  ASSERT_TRUE(storage->set_depot_state("43", "core", Depot::ABSENT, Depot::PRESENT));
  const struct {
    Depot::State extra;
    Status::State after_download;
  } cases[] = {{Depot::DOWNLOADING, Status::UPDATE_AVAILABLE},
               {Depot::VERIFIED, Status::UPDATE_AVAILABLE},
               {Depot::PRESENT, Status::UPDATE_READY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Depot::State_Name(c.extra));
    ASSERT_TRUE(storage->set_depot_state("43", "extra", storage->get_depot_state("43", "extra"), c.extra));
    ASSERT_TRUE(pipeline->change_status(pipeline->get_status().state(), Status::UPDATE_AVAILABLE));
    pipeline->download_updates();
    EXPECT_EQ(pipeline->get_status().state(), c.after_download);
  }
  // A check that finds the prepared build unchanged while that depot is on its way says so.
  ASSERT_TRUE(storage->set_depot_state("43", "extra", Depot::PRESENT, Depot::DOWNLOADING));
  EXPECT_EQ(check(routes).state(), Status::UPDATE_DOWNLOADING);
}

}  // namespace road_groups_test
