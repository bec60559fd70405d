// The pipeline over the Python update server: a check finds a build, the download brings it to
// UPDATE_READY, a second check finds nothing new, and a restart resumes a half-downloaded build.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <future>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "../src/storage/state_file.h"
#include "pipeline/capsule/iceberg_unpacker.h"
#include "pipeline/check/unsigned_values.h"
#include "pipeline/depot_file/depot_verifier.h"
#include "pipeline/storage_error.h"
#include "pipeline_site_fixture.h"
#include "test_support/pipeline/download_test_support.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "qorv_util/sha256.h"

namespace {

using namespace qorv::pipeline_test;
using qorv::pipeline::pipeline_impl;
using qorv::pipeline_test::RecordingHandler;

TEST_F(PipelineSiteTest, CheckDownloadReadyThenNothingNew) {
  publish(recipe({depot_recipe("core", 300000, 3), depot_recipe("extra", 5000, 5)}));
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);

  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  ASSERT_GE(record.wait_state(Status::UPDATE_AVAILABLE), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "42");
  EXPECT_EQ(next_state("core"), Depot::ABSENT);
  EXPECT_EQ(depot_hits("core"), 0u);
  // The machine identifier travels with the check.
  EXPECT_EQ(server.requests(kUpdatePath + "/update.json").at(0)["headers"].value("qorv-install-id", ""), kMachineId);

  EXPECT_EQ(pipeline->download_updates(), Status::UPDATE_DOWNLOADING);
  const int ready = record.wait_state(Status::UPDATE_READY);
  ASSERT_GE(ready, 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(pipeline->get_status().state(), Status::UPDATE_READY);
  for (const std::string name : {"core", "extra"}) {
    EXPECT_EQ(next_state(name), Depot::PRESENT) << name;
    const auto depot = storage->get_depot("42", name);
    ASSERT_EQ(depot.files_size(), 1) << name;
    EXPECT_EQ(qorv::test::read_file((depot_folder("42", name) / name / "data.bin").string()).size(),
              name == "core" ? 300000u : 5000u);
  }
  // Each stage of the download is told in turn: its compressed capsules unpack once they came.
  const auto states = record.states();
  const auto downloading = std::find(states.begin(), states.end(), Status::UPDATE_DOWNLOADING);
  EXPECT_NE(std::find(downloading, states.end(), Status::UPDATE_UNPACKING), states.end())
      << ::testing::PrintToString(states);
  EXPECT_EQ(states.back(), Status::UPDATE_READY);

  // Nothing new on the channel: the prepared build is ready again and nothing is fetched. Its
  // keys are not announced as new (the build's access group, checked as an additional group from
  // now on, starts from the stamp of the keys that came with the details).
  const auto fetched = depot_hits("core") + depot_hits("extra");
  const auto from = record.size();
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  const int settled =
      record.wait_for([](const Status& s) { return s.state() != Status::CHECKING_FOR_UPDATES; }, from);
  ASSERT_GE(settled, 0);
  EXPECT_EQ(record.all()[settled].state(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  EXPECT_EQ(record.all()[settled].error_message(),
            "The next build (42) offered on this channel (public) is ready to install.");
  EXPECT_EQ(depot_hits("core") + depot_hits("extra"), fetched);
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
}

TEST_F(PipelineSiteTest, AutomaticDownloadAfterTheCheck) {
  publish(recipe(json::array({depot_recipe("core", 20000, 3)})));
  make_pipeline();
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_TRUE(pipeline->is_automatic_install_ready());
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
}

TEST_F(PipelineSiteTest, PeriodicChecksFollowTheInterval) {
  publish(recipe(json::array({depot_recipe("core", 2000, 3)})));
  make_pipeline(nullptr, 1);
  pipeline->start();
  // Nobody asks: the timer's due check finds the build and, downloading automatically, readies it.
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_GE(hits(kUpdatePath + "/update.json"), 1u);
  // Disabled updates stop the timer.
  pipeline->enable_update(false, false);
  const auto checks = hits(kUpdatePath + "/update.json");
  EXPECT_EQ(pipeline->check_for_updates(), Status::NO_UPDATES);
  EXPECT_EQ(hits(kUpdatePath + "/update.json"), checks);
}

TEST_F(PipelineSiteTest, RestartResumesAHalfDownloadedBuild) {
  auto held = recipe({depot_recipe("core", 20000, 3), depot_recipe("slow", 20000, 7)});
  publish(held);
  auto routes = site["routes"];
  // "slow" does not answer while the first process runs, however long the machine's load makes
  // it (its waits add up to two minutes): an hour.
  for (const std::string path : {"/depots/slow", "/depots/slow.xz"}) routes[path]["delay_ms"] = 3600 * 1000;
  server.set_routes(routes);
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_AVAILABLE), 0);
  pipeline->download_updates();
  ASSERT_TRUE(depots.wait("42", "core", Depot::PRESENT));
  ASSERT_EQ(next_state("core"), Depot::PRESENT);
  EXPECT_EQ(next_state("slow"), Depot::DOWNLOADING);
  EXPECT_NE(pipeline->get_status().state(), Status::UPDATE_READY);
  const auto core_hits = depot_hits("core");

  // The process ends with the download half done; the next one picks it up.
  drop_pipeline();
  server.set_routes(site["routes"]);
  make_pipeline();
  EXPECT_EQ(next_state("slow"), Depot::REQUESTED);
  pipeline->start();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(next_state("slow"), Depot::PRESENT);
  EXPECT_EQ(depot_hits("core"), core_hits);
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;

// Checks, downloads, purges, stops, starts and readers at once: nothing deadlocks, and once the
// storm is over a check still ends in a ready build (no completion was lost on the way).
TEST_F(PipelineSiteTest, OverlappingOperationsNeitherDeadlockNorLoseCompletions) {
  publish(recipe(json::array({depot_recipe("core", 40000, 3), depot_recipe("extra", 3000, 5)})));
  make_pipeline();
  pipeline->start();
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  // Counted before any starts: a worker that ended before the next one began would otherwise
  // bring the count to nought more than once.
  constexpr int kKinds = 6;
  std::atomic<int> running{kKinds};
  auto worker = [&, p = pipeline](int kind) {
    for (int i = 0; i < 25; ++i) {
      try {
        switch (kind) {
          case 0: p->check_for_updates(); break;
          case 1: p->download_updates(); break;
          case 2: if (i % 5 == 0) p->purge(); else p->check_update_ready(); break;
          case 3: if (i % 2) p->stop(); else p->start(); break;
          case 4: p->restart(); break;
          default:
            p->get_status();
            p->get_channel();
            p->get_next_depository();
            p->is_automatic_install_ready();
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << kind << ": " << e.what();
      }
      std::this_thread::yield();
    }
    if (--running == 0) finished->set_value();
  };
  std::vector<std::thread> threads;
  for (int kind = 0; kind < kKinds; ++kind) threads.emplace_back(worker, kind);
  if (done.wait_for(qorv::test::hung_bound()) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    for (auto& t : threads) t.detach();
    std::quick_exit(1);
  }
  for (auto& t : threads) t.join();

  pipeline->start();
  // Whatever state the storm left, a check from a quiet pipeline reaches the ready build.
  for (int attempt = 0; attempt < 3 && pipeline->get_status().state() != Status::UPDATE_READY; ++attempt) {
    const auto from = record.size();
    pipeline->check_for_updates();
    record.wait_for([](const Status& s) { return s.state() == Status::UPDATE_READY || s.state() == Status::UPDATER_ERROR; },
                    from, qorv::test::hung_bound());
  }
  ASSERT_EQ(pipeline->get_status().state(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
  EXPECT_EQ(next_state("extra"), Depot::PRESENT);
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;
using qorv::protocol::updates::Depository;

// The site's build as a depository record, its depots in `state`.
Depository depository_of(const json& site, const std::string& host, Depot::State state) {
  Depository depository;
  depository.set_build_id(std::to_string(site["details"]["buildId"].get<int>()));
  depository.set_version(site["details"]["version"].get<std::string>());
  for (const auto& d : site["details"]["depots"]) {
    auto* depot = depository.add_depots();
    depot->set_name(d["name"].get<std::string>());
    depot->set_url(host + d["url"].get<std::string>());
    depot->set_mac(d["mac"].get<std::string>());
    depot->set_size(d["size"].get<std::uint64_t>());
    depot->set_required(d.value("required", false));
    for (const auto& dep : d.value("dependsOn", json::array())) depot->add_depends_on(dep.get<std::string>());
    depot->mutable_signatures()->set_version(1);
    for (const auto& s : d["signatures"]["signatures"])
      depot->mutable_signatures()->add_signatures()->set_signature(s["signature"].get<std::string>());
    depot->set_state(state);
  }
  return depository;
}

// The site's build written as the installed one, its depots ABSENT, by a storage of its own (the
// pipeline made next reads it): that storage, for more records, or null when it could not be written.
std::shared_ptr<qorv::pipeline::pipeline_file_storage> install_absent(
    const std::shared_ptr<qorv::pipeline::pipeline_configuration>& configuration, const json& site,
    const std::string& host) {
  auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(configuration, [] { return std::string("DE"); });
  s->prepare();
  if (!s->save_next_depository(depository_of(site, host, Depot::ABSENT)) || !s->promote_next_to_current())
    return nullptr;
  return s;
}

// install_absent, with the installed build's group (stamp 3) and its key "content-key-1" of
// `key_bytes` (version 1, stamp 3): false when they could not be written.
bool install_absent_keyed(const std::shared_ptr<qorv::pipeline::pipeline_configuration>& configuration,
                          const json& site, const std::string& host, const std::string& key_bytes) {
  const auto s = install_absent(configuration, site, host);
  if (!s || !s->set_build_group("42", kAppGroup) || !s->set_application_group({kAppGroup, 3})) return false;
  qorv::protocol::updates::AccessGroup group;
  group.set_access_group(kAppGroup);
  auto* k = group.add_keys();
  k->set_name("content-key-1");
  k->set_version(1);
  k->set_last_modified(3);
  k->set_key(key_bytes);
  return s->add_keys(group);
}

TEST_F(PipelineSiteTest, DepotsComeFromTheCacheAndDependantsWaitForTheirDependencies) {
  // "app" needs "lib"; the uncached depot is never kept in the cache.
  publish(recipe(json::array({depot_recipe("app", 40000, 3, {{"dependsOn", {"lib"}}}),
                              depot_recipe("lib", 2000, 5, {{"required", false}}),
                              depot_recipe("vazududeruzaz", 2000, 7)})));
  make_pipeline();
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  // "app" (the larger, downloaded first) became PRESENT only after "lib".
  int lib_present = -1, app_present = -1;
  const auto seen = depots.all();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].state() != Depot::PRESENT) continue;
    if (seen[i].name() == "lib") lib_present = static_cast<int>(i);
    if (seen[i].name() == "app") app_present = static_cast<int>(i);
  }
  ASSERT_GE(lib_present, 0);
  EXPECT_GT(app_present, lib_present);
  const auto cache = std::filesystem::path(data) / "cache";
  EXPECT_TRUE(std::filesystem::exists(cache / site["depots"]["app"]["mac"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(cache / site["depots"]["lib"]["mac"].get<std::string>()));
  EXPECT_FALSE(std::filesystem::exists(cache / site["depots"]["vazududeruzaz"]["mac"].get<std::string>()));

  // The prepared build is forgotten; the same build again comes from the cache but for the
  // uncached depot.
  const auto app_hits = depot_hits("app"), lib_hits = depot_hits("lib"), un_hits = depot_hits("vazududeruzaz");
  pipeline->purge();
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "");
  const auto from = record.size();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(depot_hits("app"), app_hits);
  EXPECT_EQ(depot_hits("lib"), lib_hits);
  EXPECT_GT(depot_hits("vazududeruzaz"), un_hits);
  EXPECT_EQ(next_state("app"), Depot::PRESENT);
}

// A depot file is read for its digest once on its road, whatever its form (an xz download, a plain
// one, a copy from the cache): the MAC and the signature are checked on that one digest.
TEST_F(PipelineSiteTest, EachDepotFileIsHashedOnceOnItsRoad) {
  publish(recipe(json::array({depot_recipe("packed", 30000, 3), depot_recipe("plain", 20000, 5)})));
  json routes = site["routes"];
  routes.erase("/depots/plain.xz");
  server.set_routes(routes);
  make_pipeline();
  pipeline->start();
  const auto downloaded = qorv::pipeline::depot_verifier_rsa::digests_computed();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(hits("/depots/plain"), 1u);
  EXPECT_EQ(qorv::pipeline::depot_verifier_rsa::digests_computed() - downloaded, 2u);

  pipeline->purge();
  const auto from = record.size();
  const auto cached = qorv::pipeline::depot_verifier_rsa::digests_computed();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(hits("/depots/plain"), 1u) << "the second road is the cache's";
  EXPECT_EQ(qorv::pipeline::depot_verifier_rsa::digests_computed() - cached, 2u);
}

TEST_F(PipelineSiteTest, OnDemandDepotsOfTheInstalledBuild) {
  publish(recipe(json::array({depot_recipe("extra", 3000, 3, {{"required", false}}),
                              depot_recipe("locked", 3000, 5, {{"required", false}})})));
  {
    auto c = make_configuration();
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(c, [] { return std::string("DE"); });
    s->prepare();
    auto installed = depository_of(site, server.url(""), Depot::ABSENT);
    installed.mutable_depots(1)->set_state(Depot::LOCKED);
    ASSERT_TRUE(s->save_next_depository(installed));
    ASSERT_TRUE(s->promote_next_to_current());
  }
  make_pipeline();
  pipeline->start();
  EXPECT_EQ(pipeline->download_depot("locked").state(), Depot::LOCKED);
  EXPECT_EQ(depot_hits("locked"), 0u);
  const auto info = pipeline->download_depot("extra");
  EXPECT_EQ(info.build_id(), "42");
  EXPECT_GE(info.state(), Depot::REQUESTED);
  ASSERT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
  // Installing the build's own depots never makes an update of it.
  const auto states = record.states();
  EXPECT_EQ(std::find(states.begin(), states.end(), Status::UPDATE_DOWNLOADING), states.end());
  const auto present = pipeline->download_depot("extra");
  EXPECT_EQ(present.state(), Depot::PRESENT);
  ASSERT_EQ(present.files_size(), 1);
  EXPECT_EQ(present.files(0), "extra/data.bin");
}

// Every worker of the background queue held until release: a job posted meanwhile (a depot poll)
// runs only after what the test does in between, whatever the load.
class HeldWorkers {
 public:
  HeldWorkers() : queue_(qorv::concurrent::dpBackgroundQueue()), released_(release_.get_future().share()) {
    if (!queue_) return;
    for (int i = 0; i < kWorkers; ++i) {
      // The latch is waited on here, the future copied: a worker outlives nothing of this.
      const bool posted = queue_->async([&holding = holding_, released = released_](bool) {
        holding.count_down();
        released.wait();
      });
      if (!posted) {
        held_ = false;
        holding_.count_down();
      }
    }
    holding_.wait();
  }
  ~HeldWorkers() { release(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;
  bool held() const { return queue_ && held_; }
  void release() {
    if (!std::exchange(released_once_, true)) release_.set_value();
  }
  // Lets the workers go and waits until the queue has run everything posted.
  void release_and_drain() {
    release();
    if (queue_) queue_->wait();
  }

 private:
  static constexpr int kWorkers = 8;  // the background queue's
  const std::shared_ptr<qorv::concurrent::DpQueue> queue_;
  std::promise<void> release_;
  const std::shared_future<void> released_;
  std::latch holding_{kWorkers};
  bool held_ = true;
  bool released_once_ = false;
};

// The site's build of `depots` installed, their depots ABSENT, and a pipeline over it whose
// depot poll comes as soon as a worker is free.
class DepotPollSiteTest : public PipelineSiteTest {
 protected:
  void start_installed(const json& depots) {
    publish(recipe(depots));
    ASSERT_TRUE(install_absent(make_configuration(), site, server.url("")));
    auto c = make_configuration();
    c->downloads.depot_poll_ms = 1;
    make_pipeline(c);
    pipeline->start();
  }
};

// A request leaves a depot poll behind, a delayed job the background queue cannot cancel: one
// still queued when its pipeline is let go runs later, as a normal job, and must find nothing. The
// queue's workers are held until the pipeline is gone, so the poll runs after it whatever the load.
TEST_F(DepotPollSiteTest, ADepotPollLeftWhenItsPipelineGoesFindsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_installed(json::array({depot_recipe("extra", 3000, 3, {{"required", false}})})));
  HeldWorkers workers;
  ASSERT_TRUE(workers.held());
  EXPECT_GE(pipeline->download_depot("extra").state(), Depot::REQUESTED);
  drop_pipeline();
  workers.release_and_drain();
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;

TEST_F(PipelineSiteTest, AnInstalledDepotWithoutItsKeyCanBeAskedForAgain) {
  const json key = {{"name", "content-key-1"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};
  json extra = depot_recipe("extra", 3000, 3, {{"required", false}});
  extra["capsule_extra"] = {{"key", key}, {"header_sha", "index-pw"}};
  publish(recipe(json::array({extra})));
  ASSERT_TRUE(install_absent(make_configuration(), site, server.url("")));
  make_pipeline();
  pipeline->start();
  pipeline->download_depot("extra");
  ASSERT_GE(record.wait_state(Status::UPDATER_ERROR), 0);
  EXPECT_EQ(pipeline->get_status().error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack);
  EXPECT_EQ(storage->get_depot_state("42", "extra"), Depot::ABSENT);
  EXPECT_FALSE(std::filesystem::exists(depot_folder("42", "extra")));

  // The key arrives; the depot is asked for again and unpacked from the cache.
  qorv::protocol::updates::AccessGroup group;
  group.set_access_group(kAppGroup);
  auto* k = group.add_keys();
  k->set_name("content-key-1");
  k->set_version(1);
  k->set_key(key["key"].get<std::string>());
  ASSERT_TRUE(storage->add_keys(group));
  const auto fetched = depot_hits("extra");
  pipeline->download_depot("extra");
  ASSERT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
  EXPECT_EQ(depot_hits("extra"), fetched);
  // The capsule's key is recorded beside the depot: kept at the store's bound though no file names it.
  EXPECT_EQ(storage->get_capsule_key("42", "extra"), "content-key-1");
}

// The disk fills while the installed build's depot is unpacked (the process's file size limit
// stands in for it, inside the test's own folder): the depot is ABSENT again with the error, and
// its key and the group's stamp stay, since the key is not what failed; with room again the same
// depot opens with that key.
TEST_F(PipelineSiteTest, AFullDiskDuringAnUnpackOfTheInstalledBuildKeepsItsKey) {
  const json key = {{"name", "content-key-1"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};
  constexpr int kFileBytes = 600000;
  json extra = depot_recipe("extra", kFileBytes, 3, {{"required", false}});
  extra["capsule_extra"] = {{"key", key}, {"header_sha", "index-pw"}, {"compression", "xz"}};
  publish(recipe(json::array({extra})));
  ASSERT_TRUE(install_absent_keyed(make_configuration(), site, server.url(""), key["key"].get<std::string>()));
  make_pipeline();
  pipeline->start();
  {
    // Writes past the limit fail with EFBIG (the signal that would end the process is ignored).
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit full = old_limit;
    full.rlim_cur = kFileBytes / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    pipeline->download_depot("extra");
    const int failed = record.wait_state(Status::UPDATER_ERROR);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_GE(failed, 0);
  }
  EXPECT_EQ(pipeline->get_status().error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack);
  EXPECT_EQ(storage->get_depot_state("42", "extra"), Depot::ABSENT);
  EXPECT_FALSE(std::filesystem::exists(depot_folder("42", "extra"))) << "the part-made folder stayed";
  ASSERT_NO_THROW(storage->get_key("content-key-1")) << "a full disk is not a wrong key";
  EXPECT_EQ(storage->get_key("content-key-1").key(), key["key"].get<std::string>());
  EXPECT_EQ(storage->get_application_group(kAppGroup).last_modified, 3u);

  const auto fetched = depot_hits("extra");
  pipeline->download_depot("extra");
  ASSERT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
  EXPECT_EQ(depot_hits("extra"), fetched) << "the verified capsule stayed in the cache";
  EXPECT_EQ(std::filesystem::file_size(depot_folder("42", "extra") / "extra" / "data.bin"),
            static_cast<std::uintmax_t>(kFileBytes));
}

// A key that does not open the installed build's signed capsule stays while the groups file cannot
// be read: the group's stamp cannot be forgotten, and kept it would call the group up to date, so a
// key gone then would never come again. The depot is ABSENT with the error. Once the file reads
// again, the capsule's next download (from the cache, where it was checked) forgets the key and
// the stamp, so the group's keys are fetched again.
TEST_F(PipelineSiteTest, AKeyKeptWhileTheGroupsFileCannotBeReadGoesAtTheCapsulesNextDownload) {
  const json key = {{"name", "content-key-1"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};
  json extra = depot_recipe("extra", 3000, 3, {{"required", false}});
  extra["capsule_extra"] = {{"key", key}, {"header_sha", "index-pw"}};
  publish(recipe(json::array({extra})));
  // A key of that name, but not the publisher's.
  ASSERT_TRUE(install_absent_keyed(make_configuration(), site, server.url(""), "ZmVkY2JhOTg3NjU0MzIxMA=="));
  const std::string groups = (std::filesystem::path(data) / "groups.json").string();
  const std::string readable = qorv::test::read_file(groups);
  qorv::test::write_file(groups, "{");
  make_pipeline();
  pipeline->start();
  std::size_t fetched = 0;
  for (const bool mended : {false, true}) {
    SCOPED_TRACE(mended ? "the groups file mended" : "the groups file unreadable");
    if (mended) qorv::test::write_file(groups, readable);
    const auto from = record.size();
    pipeline->download_depot("extra");
    const int failed = record.wait_state(Status::UPDATER_ERROR, from);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(record.all()[failed].error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack);
    EXPECT_EQ(storage->get_depot_state("42", "extra"), Depot::ABSENT);
    if (!mended) {
      EXPECT_NO_THROW(storage->get_key("content-key-1")) << "the key went with its stamp kept";
      EXPECT_EQ(qorv::test::read_file(groups), "{");
      fetched = depot_hits("extra");
      continue;
    }
    EXPECT_THROW(storage->get_key("content-key-1"), qorv::pipeline::key_not_found);
    EXPECT_EQ(storage->get_application_group(kAppGroup).last_modified, 0u);
    EXPECT_EQ(depot_hits("extra"), fetched) << "the checked capsule stayed in the cache";
  }
}

// The start's refresh of missing keys ends within a check's overall deadline, all its passes and
// attempts together: a key document dripping just above its floor is given up then (without the
// deadline: 3 passes of 8 attempts, each up to the 10-minute document deadline).
TEST_F(PipelineSiteTest, TheStartsKeyRefreshEndsWithinTheCheckDeadline) {
  publish(recipe(json::array({depot_recipe("core", 100, 1)})));
  {
    const auto s = install_absent(make_configuration(), site, server.url(""));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_build_group("42", kAppGroup));
  }
  json routes = site["routes"];
  const std::string content = "/pipeline/v2/access/" + kAppGroup + "/content.json";
  routes[content] = {{"body", std::string(1 << 20, ' ')}, {"trickle", {{"bytes", 40}, {"interval_ms", 1000}}}};
  server.set_routes(routes);
  auto handler = std::make_shared<RecordingHandler>();
  auto c = make_configuration();
  c->downloads.retry_tick_ms = 10;
  // Long enough for a TLS handshake of a sanitizer build under load to reach the server; without
  // the deadline the refresh would take hours.
  c->downloads.check_deadline_seconds = 10;
  c->reporting_handler = handler;
  make_pipeline(c);
  const auto started = std::chrono::steady_clock::now();
  pipeline->start();
  const auto given_up = [&] {
    for (const auto& event : handler->error_events())
      if (event.find("keys_refresh_download_group: no keys after") != std::string::npos) return true;
    return false;
  };
  // Polled: the refresh reports its end only through the handler.
  while (!given_up() && std::chrono::steady_clock::now() - started < std::chrono::minutes(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(given_up()) << "the refresh still ran after 3 minutes";
  EXPECT_FALSE(server.requests(content).empty());
  EXPECT_TRUE(storage->are_keys_json_missing());
}

// A depot "core" whose build 42 is served beside a delta from build 41, and whatever `others`
// adds; build 41 (its "core" alone) installed, its capsule in the cache. Deltas are enabled.
class PipelineDeltaSiteTest : public PipelineSiteTest {
 protected:
  void install_old_core(const json& others = json::array()) {
    json core = depot_recipe("core", 60000, 3);
    core["old_files"] = {{{"name", "core/data.bin"}, {"mode", 420}, {"data_hex", pattern_hex(120000, 4)}}};
    json depots = json::array({core});
    for (const auto& other : others) depots.push_back(other);
    publish(recipe(depots));
    old_mac = site["depots"]["core"]["old_mac"];
    auto c = make_configuration();
    c->xdelta_enabled = true;
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(c, [] { return std::string("DE"); });
    s->prepare();
    auto installed = depository_of(site, server.url(""), Depot::PRESENT);
    installed.set_build_id("41");
    while (installed.depots_size() > 1) installed.mutable_depots()->RemoveLast();  // the others are new
    installed.mutable_depots(0)->set_mac(old_mac);
    ASSERT_TRUE(s->save_next_depository(installed));
    ASSERT_TRUE(s->promote_next_to_current());
    qorv::test::write_file(cache_entry(old_mac).string(),
                           qorv::test::read_file(site["depots"]["core"]["old_path"].get<std::string>()));
    make_pipeline(c);
  }
  std::filesystem::path cache_entry(const std::string& name) const {
    return std::filesystem::path(data) / "cache" / name;
  }

  std::string old_mac;
};

TEST_F(PipelineDeltaSiteTest, WithDeltasAnInstalledDepotIsPatchedAndANewOneDownloadedWhole) {
  qorv::pipeline_test::LogLines log;
  install_old_core(json::array({depot_recipe("fresh", 3000, 5)}));
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(hits("/depots/core.delta-" + old_mac), 1u);
  EXPECT_EQ(depot_hits("core"), 0u);
  EXPECT_EQ(hits("/depots/fresh.xz"), 1u);
  EXPECT_TRUE(log.has("No previous depot found for fresh"));
  EXPECT_EQ(qorv::test::read_file((depot_folder("42", "core") / "core" / "data.bin").string()).size(), 60000u);
}

// The patched depot's job lets go of the cached copy once it is patched: the update that becomes
// ready prunes the cache at once, neither waiting for the copy nor giving up.
TEST_F(PipelineDeltaSiteTest, AnUpdateByDeltaPrunesTheCacheWhenReady) {
  qorv::pipeline_test::LogLines log;
  install_old_core();
  const auto stale = cache_entry(std::string(64, 'b'));
  qorv::test::write_file(stale.string(), "unused for eight days");
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(hits("/depots/core.delta-" + old_mac), 1u);
  EXPECT_FALSE(log.has("Files from the cache are still in use"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(cache_entry(old_mac)));
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;

// Once the prepared build is installed (promoted, the service restarted), a check of the same
// build finds nothing new: NO_UPDATES, and so on every later check. Each check asks the installed
// build's details once (the honest answer about its group); its keys, all present, are not fetched.
TEST_F(PipelineSiteTest, ARecheckOfTheInstalledBuildFindsNothingNew) {
  publish(recipe(json::array({depot_recipe("core", 3000, 3)})));
  make_pipeline();
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  drop_pipeline();
  {
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(),
                                                                     [] { return std::string("DE"); });
    s->prepare();
    ASSERT_TRUE(s->promote_next_to_current());
  }
  const auto keys = [&] { return hits("/pipeline/v2/access/" + kAppGroup + "/content.json"); };
  const auto keys_before = keys();
  const auto details_before = hits(kUpdatePath + "/details.json");
  ASSERT_GE(keys_before, 1u);
  make_pipeline();
  pipeline->start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto from = record.size();
    EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const int settled =
        record.wait_for([](const Status& s) { return s.state() != Status::CHECKING_FOR_UPDATES; }, from);
    ASSERT_GE(settled, 0);
    const auto status = record.all()[settled];
    EXPECT_EQ(status.state(), Status::NO_UPDATES) << ::testing::PrintToString(record.states());
    EXPECT_EQ(status.error_message(), "The actual build (42) offered on this channel (public) is already installed.");
  }
  EXPECT_EQ(keys(), keys_before);
  EXPECT_EQ(hits(kUpdatePath + "/details.json"), details_before + 2);
  EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "42");
}

// The installed build's keyed depot and the site's groups: the honest group serves its key
// (stamp 3), `forged_group` serves the same name with other bytes.
const std::string kHonestKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
const std::string kForgedGroup = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

json keyed_site_recipe(json r) {
  json extra = depot_recipe("extra", 3000, 3, {{"required", false}});
  extra["capsule_extra"] = {{"key", {{"name", "content-key-1"}, {"key", kHonestKey}}}, {"header_sha", "index-pw"}};
  r["depots"] = json::array({extra});
  const auto key = [](const std::string& bytes, const char* stamp) {
    return json::array({{{"name", "content-key-1"}, {"version", 1}, {"lastModified", stamp}, {"key", bytes}}});
  };
  r["groups"] = {{{"uuid", kAppGroup}, {"lastModified", 3}, {"keys", key(kHonestKey, "3")}},
                 {{"uuid", kForgedGroup}, {"lastModified", 9}, {"keys", key("Zm9yZ2VkIGtleSBieXRlcw==", "9")}}};
  return r;
}

// The state the pipeline is left in once the check started after `from` settles.
Status settle(StatusRecord& record, std::size_t from) {
  const int checking = record.wait_state(Status::CHECKING_FOR_UPDATES, from);
  if (checking < 0) return Status();
  const int settled = record.wait_for([](const Status& s) { return s.state() != Status::CHECKING_FOR_UPDATES; },
                                      static_cast<std::size_t>(checking));
  return settled < 0 ? Status() : record.all()[settled];
}

// Build 42 installed with its group; the summary offers 43, but the details name the installed 42
// with a forged group. They are refused before anything is set: the installed build keeps its
// group and stamp, and the forged group is never asked for. Then the key store is lost: the honest
// start fetches the installed build's key from its own group.
TEST_F(PipelineSiteTest, DetailsOfTheInstalledIdWithAForgedGroupSetNothing) {
  publish(keyed_site_recipe(recipe(json::array())));
  ASSERT_TRUE(install_absent_keyed(make_configuration(), site, server.url(""), kHonestKey));
  json details = site["details"];
  details["keys"]["accessGroup"] = kForgedGroup;
  json routes = site["routes"];
  routes[kUpdatePath + "/update.json"] = {{"body", json({{"buildId", 43}, {"version", "2.0.43"}}).dump()}};
  routes[kUpdatePath + "/details.json"] = {{"body", details.dump()}};
  server.set_routes(routes);
  const std::string groups_before = qorv::test::read_file((std::filesystem::path(data) / "groups.json").string());
  make_pipeline();
  pipeline->start();
  auto from = record.size();
  pipeline->check_for_updates();
  const Status refused = settle(record, from);
  EXPECT_EQ(refused.state(), Status::UPDATER_ERROR) << ::testing::PrintToString(record.states());
  EXPECT_EQ(refused.error_code(), 702);
  EXPECT_EQ(storage->get_build_group("42"), kAppGroup);
  EXPECT_EQ(storage->get_application_group(kForgedGroup).uuid, "");
  EXPECT_EQ(storage->get_application_group(kAppGroup).last_modified, 3u);
  EXPECT_EQ(qorv::test::read_file((std::filesystem::path(data) / "groups.json").string()), groups_before);
  EXPECT_EQ(hits("/pipeline/v2/access/" + kForgedGroup + "/content.json"), 0u);
  drop_pipeline();

  for (const char* name : {"keys.json", "key_digests.json"}) std::filesystem::remove(std::filesystem::path(data) / name);
  server.set_routes(site["routes"]);
  make_pipeline();
  pipeline->start();
  from = record.size();
  pipeline->check_for_updates();
  EXPECT_NE(settle(record, from).state(), Status::UPDATER_ERROR) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
  EXPECT_EQ(hits("/pipeline/v2/access/" + kForgedGroup + "/content.json"), 0u);
  pipeline->download_depot("extra");
  EXPECT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
}

// What an older store left when it was stopped between its two files: a digest pinning a name to
// forged bytes, and no key of that name, while the group's stamp calls it up to date. The depot that
// needs the key fails for the missing key, which forgets the pin and every stamp: the next check
// takes the honest key and the depot opens.
TEST_F(PipelineSiteTest, ADepotWithoutItsKeyForgetsWhatPinnedTheNameAndTheHonestKeyIsTaken) {
  publish(keyed_site_recipe(recipe(json::array())));
  {
    const auto s = install_absent(make_configuration(), site, server.url(""));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_build_group("42", kAppGroup));
    ASSERT_TRUE(s->set_application_group({kAppGroup, 3}));
  }
  const auto path = [&](const char* name) { return (std::filesystem::path(data) / name).string(); };
  qorv::test::write_file(path("keys.json"),
                         R"({"accessGroup": "", "keys": [{"key": "m", "lastModified": "3", "name": "other", "version": 1}], "lastModified": "0"})");
  qorv::test::write_file(path("key_digests.json"),
                         json({{"digests", {{"content-key-1", qorv::util::sha256_hex("forged bytes")}}}}).dump());
  ::chmod(path("keys.json").c_str(), 0600);
  ::chmod(path("key_digests.json").c_str(), 0600);
  make_pipeline();
  pipeline->start();
  auto from = record.size();
  pipeline->download_depot("extra");
  const int failed = record.wait_state(Status::UPDATER_ERROR, from);
  ASSERT_GE(failed, 0);
  EXPECT_EQ(record.all()[failed].error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack);
  EXPECT_EQ(storage->get_application_group(kAppGroup).last_modified, 0u) << "the stamps went";
  from = record.size();
  pipeline->check_for_updates();
  settle(record, from);
  ASSERT_NO_THROW(storage->get_key("content-key-1")) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
  pipeline->download_depot("extra");
  EXPECT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
}

// A forged document first names the installed build's key; the process stops at each write of
// that key-store update in turn (no write from there on lands). On a restart the honest server
// answers: the depot that needs the key opens, at once or after the one failed open that forgets
// the forged key.
TEST_F(PipelineSiteTest, AStopAtEveryWriteOfAKeyStoreUpdateThenTheHonestBuildOpens) {
  publish(keyed_site_recipe(recipe(json::array())));
  json forged_routes = site["routes"];
  // The installed build's own group serves the name first with forged bytes, stamped 5.
  forged_routes["/pipeline/v2/access/" + kAppGroup + "/content.json"] = {
      {"body", json({{"accessGroup", kAppGroup},
                     {"lastModified", "5"},
                     {"keys", {{{"name", "content-key-1"}, {"version", 1}, {"lastModified", "5"}, {"key", "Zm9yZ2Vk"}}}}})
                   .dump()}};
  forged_routes["/pipeline/v2/access/" + kAppGroup + "/iat.json"] = {{"body", R"({"lastModified": 5})"}};
  // Installs build 42 afresh and runs one check against the forged group; from the update's first
  // write of the key store on, `lets_through` says which writes land. The number of such writes.
  const auto forged_check = [&](const std::function<bool(std::size_t)>& lets_through) {
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    {
      const auto s = install_absent(make_configuration(), site, server.url(""));
      EXPECT_TRUE(s && s->set_build_group("42", kAppGroup) && s->set_application_group({kAppGroup, 0}));
      qorv::protocol::updates::AccessGroup other;
      auto* k = other.add_keys();
      k->set_name("other");
      k->set_version(1);
      k->set_key("m");
      EXPECT_TRUE(s && s->add_keys(other));
    }
    server.set_routes(forged_routes);
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> started{false};
    qorv::pipeline::state_file::set_write_hook([&](const std::string& name) {
      if (name == "keys.json") started = true;
      return !started || lets_through(seen++);
    });
    make_pipeline();
    pipeline->start();
    const auto from = record.size();
    pipeline->check_for_updates();
    settle(record, from);
    drop_pipeline();
    qorv::pipeline::state_file::set_write_hook({});
    return seen.load();
  };
  const std::size_t writes = forged_check([](std::size_t) { return true; });
  ASSERT_GE(writes, 3u) << "the keys with their digests, their copy, the group's stamp";
  ASSERT_EQ(storage->get_key("content-key-1").key(), "Zm9yZ2Vk");
  for (std::size_t stop_at = 0; stop_at <= writes; ++stop_at) {
    SCOPED_TRACE("stopped at write " + std::to_string(stop_at));
    forged_check([stop_at](std::size_t index) { return index < stop_at; });
    server.set_routes(site["routes"]);
    make_pipeline();
    pipeline->start();
    bool present = false;
    for (int round = 0; round < 3 && !present; ++round) {
      auto from = record.size();
      pipeline->check_for_updates();
      settle(record, from);
      from = record.size();
      pipeline->download_depot("extra");
      // Until the depot is in place or the pipeline reports its failure (polled: two records).
      const auto limit = std::chrono::steady_clock::now() + qorv::test::hung_bound();
      for (;;) {
        present = storage->get_depot_state("42", "extra") == Depot::PRESENT;
        if (present || std::chrono::steady_clock::now() > limit ||
            record.wait_for([](const Status& s) { return s.state() == Status::UPDATER_ERROR; }, from,
                            std::chrono::seconds(0)) >= 0)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_TRUE(present) << ::testing::PrintToString(record.states());
    EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
    drop_pipeline();
  }
}

}  // namespace

namespace {

// The installed build's key document is on its way (its transfer hangs after one byte) when the
// depot that needs its key arrives: the depot waits VERIFIED for it, with no error and nothing
// forgotten, instead of failing for want of the key and forgetting the stamps the document is
// taken under. Once the document is in (the hanging attempt stalls out and the next brings it) the
// depot opens on the same road.
TEST_F(PipelineSiteTest, ADepotWaitsForTheKeyDocumentsUnderWayAndOpensOnTheSameRoad) {
  publish(keyed_site_recipe(recipe(json::array())));
  {
    const auto s = install_absent(make_configuration(), site, server.url(""));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_build_group("42", kAppGroup));
    ASSERT_TRUE(s->set_application_group({kAppGroup, 0}));  // its document is due
  }
  const std::string content = "/pipeline/v2/access/" + kAppGroup + "/content.json";
  json routes = site["routes"];
  json hanging = routes[content];
  hanging["trickle"] = {{"bytes", 1}, {"interval_ms", 3600 * 1000}};
  json held = routes;
  held[content] = hanging;
  server.set_routes(held);
  auto c = make_configuration();
  c->downloads.stall_seconds = 2;  // the hanging attempt ends; its retry finds the document
  c->downloads.retry_tick_ms = 10;
  make_pipeline(c);
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_TRUE(qorv::test::eventually([&] { return !server.requests(content).empty(); }));
  pipeline->download_depot("extra");
  ASSERT_TRUE(depots.wait("42", "extra", Depot::VERIFIED));
  server.set_routes(routes);
  EXPECT_TRUE(depots.wait("42", "extra", Depot::PRESENT)) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
  for (const auto& s : record.all())
    EXPECT_NE(s.error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack) << s.error_message();
}

// The key store is lost while a cached depot of the installed build is asked for (REQUESTED at the
// restart): the start unpacks it before the refresh of the missing keys has asked for anything.
// The depot waits VERIFIED for that refresh, with no error and nothing forgotten, and opens from
// the cache on the same road once the refresh brings the key. So again when the same pipeline,
// whose refresh ran before, is stopped and restarted: the stop took that refresh's group and its
// relay, and the next refresh asks for the key document anew.
TEST_F(PipelineSiteTest, ADepotAskedForAtTheStartWaitsForTheRefreshOfTheLostKeys) {
  publish(keyed_site_recipe(recipe(json::array())));
  ASSERT_TRUE(install_absent_keyed(make_configuration(), site, server.url(""), kHonestKey));
  make_pipeline();
  pipeline->start();
  pipeline->download_depot("extra");
  ASSERT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
  const std::string content = "/pipeline/v2/access/" + kAppGroup + "/content.json";
  DepotRecord restarted[2];
  for (const bool same_pipeline : {false, true}) {
    SCOPED_TRACE(same_pipeline ? "the same pipeline stopped and restarted" : "a new pipeline");
    // Nothing of the pipeline writes its files while the test changes them.
    if (same_pipeline) {
      pipeline->stop();
    } else {
      drop_pipeline();
    }
    std::filesystem::remove(std::filesystem::path(data) / "keys.json");
    {
      auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(),
                                                                       [] { return std::string("DE"); });
      s->prepare();
      ASSERT_TRUE(s->set_depot_state("42", "extra", Depot::PRESENT, Depot::REQUESTED));
    }
    const auto fetched = depot_hits("extra");
    const auto documents = hits(content);
    const auto from = record.size();
    DepotRecord& seen = restarted[same_pipeline ? 1 : 0];
    if (!same_pipeline) make_pipeline();
    pipeline->set_depot_info_callback([&](const qorv::protocol::updates::Depot_Info& i) { seen.add(i); });
    if (same_pipeline) {
      pipeline->restart();
    } else {
      pipeline->start();
    }
    // Either end is announced: a refresh that asked nothing fails the depot at once.
    EXPECT_EQ(seen.wait_any("42", "extra", {Depot::PRESENT, Depot::ABSENT}), Depot::PRESENT)
        << ::testing::PrintToString(record.states());
    EXPECT_EQ(depot_hits("extra"), fetched) << "opened from the cache";
    EXPECT_GT(hits(content), documents) << "the refresh asked for no key document";
    ASSERT_NO_THROW(storage->get_key("content-key-1"));
    EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
    const auto all = record.all();
    for (auto i = from; i < all.size(); ++i)
      EXPECT_NE(all[i].error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack) << all[i].error_message();
  }
  drop_pipeline();
}

// A refresh of lost keys posted by a start and first run after a stop asks for nothing: the
// stopped pipeline fetches no key document behind its owner's back.
TEST_F(PipelineSiteTest, ARefreshOfLostKeysThatRunsAfterAStopAsksForNothing) {
  publish(keyed_site_recipe(recipe(json::array())));
  ASSERT_TRUE(install_absent_keyed(make_configuration(), site, server.url(""), kHonestKey));
  std::filesystem::remove(std::filesystem::path(data) / "keys.json");
  make_pipeline();
  HeldWorkers workers;
  ASSERT_TRUE(workers.held());
  pipeline->start();
  pipeline->stop();
  workers.release_and_drain();
  EXPECT_EQ(hits("/pipeline/v2/access/" + kAppGroup + "/content.json"), 0u);
  EXPECT_TRUE(storage->are_keys_json_missing());
}

}  // namespace

namespace {

// A store whose first look-up of the capsule's key misses it, as when a key document is taken
// between the unpacker's look-up and its failure.
class LateKeyStorage : public qorv::pipeline::pipeline_file_storage {
 public:
  using pipeline_file_storage::pipeline_file_storage;
  Key get_key(const std::string& name) override {
    if (name == "content-key-1" && !missed_.exchange(true)) throw qorv::pipeline::key_not_found("Key " + name + " not found");
    return pipeline_file_storage::get_key(name);
  }

 private:
  std::atomic<bool> missed_{false};
};

// That key is not forgotten (no stamp goes, no 704): the depot is unpacked again at once and opens.
TEST_F(PipelineSiteTest, AKeyThatCameDuringTheUnpackIsNotForgotten) {
  publish(keyed_site_recipe(recipe(json::array())));
  ASSERT_TRUE(install_absent_keyed(make_configuration(), site, server.url(""), kHonestKey));
  drop_pipeline();
  configuration = make_configuration();
  storage = std::make_shared<LateKeyStorage>(configuration, [] { return std::string("DE"); });
  pipeline = qorv::pipeline::create_pipeline_impl(configuration, storage, downloader, 86400, kMachineId);
  pipeline->set_status_callback([this](const Status& s) { record.add(s); });
  pipeline->set_depot_info_callback([this](const qorv::protocol::updates::Depot_Info& i) { depots.add(i); });
  pipeline->start();
  pipeline->download_depot("extra");
  EXPECT_TRUE(depots.wait("42", "extra", Depot::PRESENT)) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
  EXPECT_EQ(storage->get_application_group(kAppGroup).last_modified, 3u) << "no stamp went";
  for (const auto& s : record.all())
    EXPECT_NE(s.error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack) << s.error_message();
}

}  // namespace

namespace {

// After a lost key store, a key document's key is kept only once a signed capsule that names it
// opens with it. Each case is one row of the road's table of unsigned values (the value, the role
// of the build it is about, what was lost before the answer): the installed build's keyed depot is
// in place and cached, beside a file of it sealed on its own with the key; the files are lost; the
// first key document of the build's group answers, forged or not, with the group's own stamp; from
// then on the server is honest. The key the honest documents give is the one kept, and the sealed
// file reads, through honest checks and a restart. No undo is supplied: the road's own look at the
// cached capsule forgets the forged key, and with the cache lost too the depot's signed capsule
// is downloaded again for that look (its files left in place). An honest key is kept where the
// cache's entry is not the signed capsule (a capsule of other bytes that names the key: it proves
// nothing either way). Nothing is left in the temporaries.
struct recovered_key_case {
  std::string_view value;  // an entry of qorv::pipeline::unsigned_values()
  qorv::pipeline::build_role role;
  std::vector<const char*> lost;  // state files, or "cache"
  bool forged;
  bool cache_replaced = false;  // the capsule's cache entry holds a capsule of other bytes
};

TEST_F(PipelineSiteTest, AKeyTakenAfterALostStoreIsKeptOnlyOnceTheBuildsSignedCapsuleOpensWithIt) {
  const std::string plain = R"({"secret": "of build 42"})";
  const auto hex = [](const std::string& bytes) {
    std::string h;
    for (const unsigned char c : bytes) h += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
    return h;
  };
  const auto sealed = server.folder() / "secret.sealed";
  const json writer = {{"kind", "single"},          {"out", sealed.string()},     {"file_sha", "pw"},
                       {"key", {{"name", "content-key-1"}, {"key", kHonestKey}}}, {"data_hex", hex(plain)}};
  ASSERT_EQ(qorv::test::run_command({"python3", std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"},
                                    json::array({writer}).dump())
                .exit_code,
            0);
  json r = keyed_site_recipe(recipe(json::array()));
  r["depots"][0]["files"].push_back(
      {{"name", "extra/secret.sealed"}, {"mode", 420}, {"data_hex", hex(qorv::test::read_file(sealed.string()))}});
  publish(r);
  json forged_routes = site["routes"];
  forged_routes["/pipeline/v2/access/" + kAppGroup + "/content.json"] = {
      {"body", json({{"accessGroup", kAppGroup},
                     {"lastModified", "3"},
                     {"keys", {{{"name", "content-key-1"}, {"version", 1}, {"lastModified", "3"}, {"key", "Zm9yZ2VkIGtleSBieXRlcw=="}}}}})
                   .dump()}};
  const auto value_listed = [](std::string_view name) {
    for (const auto& v : qorv::pipeline::unsigned_values())
      if (v.name == name) return true;
    return false;
  };
  const auto secret = [&]() -> std::string {
    try {
      qorv::pipeline::iceberg_unpacker unpacker(
          qorv::filesystem::path((depot_folder("42", "extra") / "extra" / "secret.sealed").string()), storage);
      std::ostringstream out;
      unpacker.unpack_file(out);
      return out.str();
    } catch (const std::exception& e) {
      return std::string("(unreadable) ") + e.what();
    }
  };
  const recovered_key_case cases[] = {
      {"a key's bytes", qorv::pipeline::build_role::installed, {"keys.json", "key_digests.json"}, true},
      {"a key's bytes", qorv::pipeline::build_role::installed, {"keys.json", "key_digests.json"}, false},
      {"a key's bytes", qorv::pipeline::build_role::installed, {"keys.json", "key_digests.json", "cache"}, false},
      {"a key's bytes", qorv::pipeline::build_role::installed, {"keys.json", "key_digests.json", "cache"}, true},
      {"a key's bytes", qorv::pipeline::build_role::installed, {"keys.json", "key_digests.json"}, false, true},
  };
  // A capsule that names the key, sealed with other bytes: not what the record's signatures sign.
  const auto foreign = server.folder() / "foreign.capsule";
  const json foreign_writer = {{"kind", "v2"},
                               {"out", foreign.string()},
                               {"header_sha", "index-pw"},
                               {"key", {{"name", "content-key-1"}, {"key", "ZmVkY2JhOTg3NjU0MzIxMA=="}}},
                               {"files", {{{"name", "extra/data.bin"}, {"mode", 420}, {"data_hex", "00"}, {"sha", "pw"}}}}};
  ASSERT_EQ(qorv::test::run_command({"python3", std::string(qorv::build::source_dir) + "/test_support/capsule_writer/capsule_writer.py"},
                                    json::array({foreign_writer}).dump())
                .exit_code,
            0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.forged ? ", forged first" : ", honest first"));
    ASSERT_TRUE(value_listed(c.value));
    ASSERT_EQ(c.role, qorv::pipeline::build_role::installed);
    drop_pipeline();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    server.set_routes(site["routes"]);
    ASSERT_TRUE(install_absent_keyed(make_configuration(), site, server.url(""), kHonestKey));
    make_pipeline();
    DepotRecord in_place;
    pipeline->set_depot_info_callback([&](const qorv::protocol::updates::Depot_Info& i) { in_place.add(i); });
    pipeline->start();
    pipeline->download_depot("extra");
    ASSERT_TRUE(in_place.wait("42", "extra", Depot::PRESENT));
    ASSERT_EQ(secret(), plain);
    drop_pipeline();
    for (const char* name : c.lost) std::filesystem::remove_all(std::filesystem::path(data) / name);
    if (c.cache_replaced) {
      const auto entry = std::filesystem::path(data) / "cache" / site["depots"]["extra"]["mac"].get<std::string>();
      ASSERT_TRUE(std::filesystem::exists(entry));
      std::filesystem::copy_file(foreign, entry, std::filesystem::copy_options::overwrite_existing);
    }

    const std::string content = "/pipeline/v2/access/" + kAppGroup + "/content.json";
    const auto asked = hits(content);
    server.set_routes(c.forged ? forged_routes : site["routes"]);
    auto handler = std::make_shared<RecordingHandler>();
    auto with_handler = make_configuration();
    with_handler->reporting_handler = handler;
    make_pipeline(with_handler);
    pipeline->start();  // the refresh of the lost keys takes the first document
    if (c.forged) {
      ASSERT_TRUE(qorv::test::eventually(
          [&] {
            for (const auto& event : handler->error_events())
              if (event.find("does not open the signed capsule of depot extra") != std::string::npos) return true;
            return false;
          },
          std::chrono::minutes(2)))
          << "the forged key stayed";
      server.set_routes(site["routes"]);
    } else {
      ASSERT_TRUE(qorv::test::eventually([&] { return secret() == plain; }));
    }
    EXPECT_GT(hits(content), asked);
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "honest checks");
      if (restarted) make_pipeline();
      if (restarted) pipeline->start();
      for (int i = 0; i < 2; ++i) {
        const auto from = record.size();
        pipeline->check_for_updates();
        EXPECT_NE(settle(record, from).state(), Status::UPDATER_ERROR) << ::testing::PrintToString(record.states());
      }
      ASSERT_NO_THROW(storage->get_key("content-key-1"));
      EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
      EXPECT_EQ(secret(), plain);
    }
    drop_pipeline();
    const auto temp = std::filesystem::path(data) / "temp";
    EXPECT_TRUE(!std::filesystem::exists(temp) || std::filesystem::is_empty(temp));
  }
}

}  // namespace

namespace {

// A request of an installed depot leaves a poll behind, which takes up the requests still open
// when it runs: "later" was asked for (REQUESTED) after "extra" and by no operation of the
// pipeline, as a request a step could not start is left. The background queue's workers are held
// until it is asked for, so the poll runs after it whatever the load; the poll alone brings it.
TEST_F(DepotPollSiteTest, ADepotPollTakesUpTheRequestsStillOpen) {
  ASSERT_NO_FATAL_FAILURE(start_installed(json::array(
      {depot_recipe("extra", 3000, 3, {{"required", false}}), depot_recipe("later", 3000, 5, {{"required", false}})})));
  HeldWorkers workers;
  ASSERT_TRUE(workers.held());
  EXPECT_GE(pipeline->download_depot("extra").state(), Depot::REQUESTED);
  ASSERT_TRUE(storage->set_depot_state("42", "later", Depot::ABSENT, Depot::REQUESTED));
  workers.release();
  EXPECT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
  EXPECT_TRUE(depots.wait("42", "later", Depot::PRESENT)) << "the poll left the open request";
  workers.release_and_drain();
}

// A depot's files go out with its info only once it is PRESENT: a depot in place whose request is
// taken up again (here at a start, from the cache) announces its other states without the files
// its record still holds from before.
TEST_F(PipelineSiteTest, ADepotsInfoCarriesItsFilesOnlyWhenPresent) {
  publish(recipe(json::array({depot_recipe("extra", 3000, 3, {{"required", false}})})));
  ASSERT_TRUE(install_absent(make_configuration(), site, server.url("")));
  make_pipeline();
  pipeline->start();
  pipeline->download_depot("extra");
  ASSERT_TRUE(depots.wait("42", "extra", Depot::PRESENT));
  drop_pipeline();
  {
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(), [] { return std::string("DE"); });
    s->prepare();
    ASSERT_TRUE(s->set_depot_state("42", "extra", Depot::PRESENT, Depot::REQUESTED));
  }
  DepotRecord restarted;
  make_pipeline();
  pipeline->set_depot_info_callback([&](const qorv::protocol::updates::Depot_Info& i) { restarted.add(i); });
  pipeline->start();
  ASSERT_TRUE(restarted.wait("42", "extra", Depot::PRESENT));
  std::set<int> seen;
  for (const auto& run : {depots.all(), restarted.all()})
    for (const auto& info : run) {
      SCOPED_TRACE(Depot::State_Name(info.state()));
      seen.insert(info.state());
      if (info.state() == Depot::PRESENT) {
        ASSERT_EQ(info.files_size(), 1);
        EXPECT_EQ(info.files(0), "extra/data.bin");
      } else {
        EXPECT_EQ(info.files_size(), 0);
      }
    }
  EXPECT_TRUE(seen.count(Depot::VERIFIED)) << "a state before PRESENT was announced with the record's files";
}

}  // namespace

namespace {

// The next build is prepared and its keyed depot cached when the key store is lost; at the next
// start the depot's request is taken up again from the cache before any check. Its key is not
// held: the depot asks its build's group's key document once and waits VERIFIED for it (no 704
// shows), then opens on the same road and the build is ready again.
TEST_F(PipelineSiteTest, ANextDepotUnpackedAtTheStartWaitsForItsGroupsKeyDocument) {
  json r = keyed_site_recipe(recipe(json::array()));
  r["depots"][0]["details_extra"]["required"] = true;
  publish(r);
  make_pipeline();
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  ASSERT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
  drop_pipeline();
  for (const char* name : {"keys.json", "key_digests.json"}) std::filesystem::remove(std::filesystem::path(data) / name);
  {
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(), [] { return std::string("DE"); });
    s->prepare();
    ASSERT_TRUE(s->set_depot_state("42", "extra", Depot::PRESENT, Depot::REQUESTED));
  }
  const std::string content = "/pipeline/v2/access/" + kAppGroup + "/content.json";
  const auto fetched = depot_hits("extra");
  const auto asked = hits(content);
  const auto from = record.size();
  DepotRecord restarted;
  make_pipeline();
  pipeline->set_depot_info_callback([&](const qorv::protocol::updates::Depot_Info& i) { restarted.add(i); });
  pipeline->start();
  EXPECT_TRUE(restarted.wait("42", "extra", Depot::PRESENT)) << ::testing::PrintToString(record.states());
  EXPECT_EQ(depot_hits("extra"), fetched) << "opened from the cache";
  EXPECT_EQ(hits(content), asked + 1);
  ASSERT_NO_THROW(storage->get_key("content-key-1"));
  EXPECT_EQ(storage->get_key("content-key-1").key(), kHonestKey);
  EXPECT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  const auto all = record.all();
  for (auto i = from; i < all.size(); ++i)
    EXPECT_NE(all[i].error_code(), qorv::pipeline::pipeline_constants::error_depot_unpack) << all[i].error_message();
}

}  // namespace
