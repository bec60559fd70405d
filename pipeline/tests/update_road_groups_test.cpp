// The update check against unsigned answers: whatever a server sent before about a build (its
// details' group and depots, its group's key document and time stamp), in whatever role the build
// had then, the next honest answers give it its honest group and keys within one check, and again
// after the key store and the groups are lost. And a check never waits on nothing: each branch
// ends in a status, whatever inputs are lost, and a check still waiting at its deadline ends.
//
// The server is in the test: every document job the pipeline hands to the downloader is answered
// from a table of routes by its path (the jobs parse the bodies as they would a server's).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "concurrent/dp_queue.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/download/download_group.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "pipeline_site_fixture.h"
#include "test_support/pipeline/download_test_support.h"
#include "test_support/pipeline/storage_fixture.h"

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

// Every value an unsigned answer about a build sets, forged. A value that joins the class joins
// this list, and the tests below take it through every role and order.
const struct forgery {
  const char* value;
  std::function<void(Routes&, int build)> forge;
} kForgeries[] = {
    {"the details' group",
     [](Routes& r, int build) {
       r[kUpdateDocs + "/details.json"] = details_of(build, kForgedGroup, mac_of(build)).dump();
       add_forged_group(r);
     }},
    {"the details' group and depots",
     [](Routes& r, int build) {
       r[kUpdateDocs + "/details.json"] = details_of(build, kForgedGroup, mac_of(build, 'b')).dump();
       add_forged_group(r);
     }},
    {"the group's time stamp and key document",
     [](Routes& r, int) {
       r[access(kHonestGroup, "iat.json")] = R"({"lastModified": 9})";
       r[access(kHonestGroup, "content.json")] = key_document(kHonestGroup, "9", "forged-key", "Zm9yZ2Vk").dump();
     }},
};

// The build's role when the forged answer comes.
enum class role { first_offer, offered, prepared, offered_then_not, installed, promoted };
const struct {
  const char* name;
  role is;
} kRoles[] = {{"first offer (none installed)", role::first_offer},
              {"offered", role::offered},
              {"prepared", role::prepared},
              {"prepared, then a summary offered another build", role::offered_then_not},
              {"installed (its details asked for a lost store)", role::installed},
              {"prepared with forged details, then promoted (installed)", role::promoted}};

// What came about the build before the forged answer.
enum class order { forged_first, after_honest, after_other_offer };
const struct {
  const char* name;
  order is;
} kOrders[] = {{"forged first", order::forged_first},
               {"forged after an honest answer", order::after_honest},
               {"forged after a summary offering another build", order::after_other_offer}};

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
      if (kind != "memory" || !job || job->isAborting()) continue;
      const std::string path = job->getUrl().substr(kHosts[0].size());
      const auto found = routes.find(path);
      job->useMemoryBuffer();
      if (found != routes.end()) job->writeData(found->second.data(), found->second.size());
      job->onDownloadCompleted(found != routes.end() ? dl::Success : dl::NotFound);
    }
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

  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration;
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::size_t answered = 0;
  std::shared_ptr<qorv::pipeline::pipeline_file_storage> storage;
  std::shared_ptr<qorv::pipeline::pipeline_impl> pipeline;
  StatusRecord record;
};

// Every unsigned value x every role of the build x every order, with and without a restart before
// the honest answers: one honest check gives the build its honest group and key, and so does one
// honest check after the store is lost.
TEST_F(RoadGroupsTest, EveryForgedValueOfEveryRoleGivesWayToTheNextHonestAnswers) {
  for (const auto& forged : kForgeries)
    for (const auto& r : kRoles)
      for (const auto& o : kOrders)
        for (const bool restarted : {false, true}) {
          SCOPED_TRACE(std::string(forged.value) + " | " + r.name + " | " + o.name + (restarted ? " | restart" : ""));
          drop_pipeline();
          std::filesystem::remove_all(data_);
          std::filesystem::create_directories(data_);
          std::filesystem::permissions(data_, std::filesystem::perms::owner_all,
                                       std::filesystem::perm_options::replace);
          if (r.is != role::first_offer) install_42();
          if (HasFatalFailure()) return;
          restart();
          const int build = r.is == role::first_offer || r.is == role::installed ? 42 : 43;
          const bool prepared = r.is == role::prepared || r.is == role::offered_then_not || r.is == role::promoted;
          Routes forged_routes = honest_routes(build);
          forged.forge(forged_routes, build);
          // The summary offers build 44, whose details do not come.
          Routes other_offer = honest_routes(44);
          other_offer.erase(kUpdateDocs + "/details.json");
          const auto about_build = [&](const Routes& routes) {
            // The installed build's details are asked for only when something of it is missing.
            if (r.is == role::installed) lose_store();
            const Status settled = check(routes);
            ASSERT_NE(settled.state(), Status::CHECKING_FOR_UPDATES);
            if (prepared) complete_next();
          };
          if (o.is != order::forged_first) about_build(honest_routes(build));
          if (o.is == order::after_other_offer || r.is == role::offered_then_not) {
            ASSERT_NE(check(other_offer).state(), Status::CHECKING_FOR_UPDATES);
          }
          about_build(forged_routes);
          if (HasFatalFailure()) return;
          if (r.is == role::promoted) {
            // Installed with whatever the forged answer left, its keys all present.
            drop_pipeline();
            auto s = reload();
            ASSERT_TRUE(s->set_capsule_key(std::to_string(build), "core", kKeyName) && s->promote_next_to_current());
            restart();
            ASSERT_EQ(storage->get_build_id(Depot::CURRENT), std::to_string(build));
          }
          if (restarted) restart();

          for (const char* when : {"the next honest check", "an honest check after a lost store"}) {
            SCOPED_TRACE(when);
            const Status settled = check(honest_routes(build));
            EXPECT_NE(settled.state(), Status::CHECKING_FOR_UPDATES);
            EXPECT_NE(settled.state(), Status::UPDATER_ERROR) << settled.error_code() << ": " << settled.error_message();
            EXPECT_EQ(storage->get_build_group(std::to_string(build)), kHonestGroup);
            EXPECT_EQ(key_bytes(), kHonestKey);
            if (prepared) {
              const auto usage = r.is == role::promoted ? Depot::CURRENT : Depot::NEXT;
              EXPECT_EQ(storage->get_build_id(usage), std::to_string(build));
            }

            lose_store();
          }
        }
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
      drop_pipeline();
      std::filesystem::remove_all(data_);
      std::filesystem::create_directories(data_);
      std::filesystem::permissions(data_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      install_42();
      if (HasFatalFailure()) return;
      restart();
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
