// The pipeline's handling of a new build's feature configuration (depots filtered by region and
// flag conditions, undisclosed depots locked), the key refresh at start and the maintenance
// operations, driven through the pipeline's public operations and the reports its download groups
// would make. Downloads are only recorded, never run.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "concurrent/dp_queue.h"
#include "test_support/pipeline/download_test_support.h"
#include "pipeline/keymaster/keymaster.h"
#include "pipeline/pipeline_impl.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"

namespace {

using qorv::pipeline::details_result;
using qorv::pipeline::pipeline_impl;
using qorv::pipeline::test::make_depository;
using qorv::pipeline_test::LogLines;
using qorv::pipeline_test::RecordingDownloader;
using qorv::protocol::updates::Channel;
using qorv::protocol::updates::Depository;
using qorv::protocol::updates::Depot;
using qorv::protocol::updates::Status;

const char* const kBuild = "2002";
const char* const kGroupA = "0123456789abcdef0123456789abcdef";
const char* const kGroupB = "fedcba9876543210fedcba9876543210";

// The feature configuration the tests ship: "maps" not in China, "beta_tools" only with the flag
// "beta", "mac_helper" only on the other platform.
const char* const kFeatures = R"({"configurations": [
  {"name": "no_maps_in_china", "conditions": {"region": {"codes": ["cn"], "type": "RESTRICT"}},
   "actions": {"conditionalDepots": ["maps"]}},
  {"name": "beta", "conditions": {"flagMustBeEnabled": {"flag": "beta", "default": true}},
   "actions": {"conditionalDepots": ["beta_tools"]}},
  {"name": "mac", "conditions": {"platformOnly": "osx"}, "actions": {"conditionalDepots": ["mac_helper"]}},
  {"name": "always", "actions": {"conditionalDepots": ["core"]}}
]})";

Depot listed_depot(const std::string& name, Depot::State state, bool required = false, std::vector<std::string> depends = {}) {
  Depot d = qorv::pipeline::test::make_depot(name, state, std::move(depends));
  d.set_required(required);
  d.set_mac(std::string(64, 'a' + static_cast<char>(name.size() % 6)));
  d.set_url("https://updates.example.test/depots/" + name);
  d.mutable_signatures()->set_version(1);
  d.mutable_signatures()->add_signatures()->set_signature("00");
  return d;
}

class PipelineFeaturesTest : public qorv::pipeline::test::StorageTest {
 protected:
  void make_pipeline(const std::string& region = "CN", std::map<std::string, bool> flags = {{"beta", false}}) {
    configuration_ = qorv::pipeline::test::make_configuration(data_);
    configuration_->feature_flags = std::move(flags);
    configuration_->access_groups = {kGroupA};
    configuration_->channel_password = "secret";
    configuration_->os_build = "10.0.17763";
    {
      std::lock_guard lock(mutex_);
      states_.clear();
    }
    storage_ = std::make_shared<qorv::pipeline::pipeline_file_storage>(configuration_, [region] { return region; });
    downloader_ = std::make_shared<RecordingDownloader>();
    pipeline_ = qorv::pipeline::create_pipeline_impl(configuration_, storage_, downloader_, 86400, std::string(64, 'f'));
    pipeline_->set_status_callback([this](const Status& status) {
      std::lock_guard lock(mutex_);
      states_.push_back(status.state());
    });
  }
  // The features_config depot of the offered build, unpacked with `text` as its features.json.
  Depot features_depot(Depot::State state, const std::string& text) {
    Depot d = listed_depot("features_config", state);
    const auto folder = std::filesystem::path(data_) / "depots" / kBuild / "features_config";
    qorv::test::write_file((folder / "features.json").string(), text);
    d.set_local_folder(folder.string());
    return d;
  }
  // The build offered by a check: its depots as the details would list them.
  Depository offered(Depot features) {
    return make_depository(kBuild, "2.0", {features, listed_depot("core", Depot::ABSENT, true),
                                           listed_depot("maps", Depot::ABSENT, true),
                                           listed_depot("beta_tools", Depot::ABSENT, true),
                                           listed_depot("mac_helper", Depot::ABSENT, false),
                                           listed_depot("ui", Depot::ABSENT, true, {"maps", "core"}),
                                           listed_depot("undisclosed", Depot::ABSENT),
                                           listed_depot("secret", Depot::ABSENT, false, {"undisclosed"})});
  }
  // A check that found `depository`: the details arrive while the pipeline is checking.
  void deliver(const Depository& depository) {
    ASSERT_TRUE(pipeline_->change_status(Status::NO_UPDATES, Status::CHECKING_FOR_UPDATES));
    details_result result;
    result.depository = depository;
    pipeline_->on_update_details_result(result);
  }
  // The feature depot's download ends as the download job and the pipeline would end it: the
  // capsule unpacked into its folder, then VERIFIED and PRESENT.
  void features_arrive() {
    const Depot unpacked = features_depot(Depot::PRESENT, kFeatures);
    qorv::protocol::updates::Depot_DownloadContext context;
    context.set_build_id(kBuild);
    context.set_depot_name("features_config");
    context.set_local_folder(unpacked.local_folder());
    ASSERT_TRUE(storage_->update_depot(context));
    ASSERT_TRUE(pipeline_->set_depot_state(context, Depot::DOWNLOADING, Depot::VERIFIED));
    ASSERT_TRUE(pipeline_->set_depot_state(context, Depot::VERIFIED, Depot::PRESENT));
  }
  // An installed build whose keys are missing (no keys.json).
  void install_build_1001() {
    auto storage = make_storage("DE");
    ASSERT_TRUE(storage->save_next_depository(make_depository("1001", "1.0", {listed_depot("core", Depot::PRESENT)})));
    ASSERT_TRUE(storage->promote_next_to_current());
  }
  std::vector<std::string> next_depots() {
    std::vector<std::string> names;
    const Depository next = pipeline_->get_next_depository();
    for (const auto& d : next.depots()) names.push_back(d.name());
    return names;
  }
  std::vector<std::string> downloaded_urls() {
    std::vector<std::string> urls;
    for (const auto& [kind, job] : downloader_->taken()) urls.push_back(job->getUrl());
    return urls;
  }
  std::vector<Status::State> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  bool saw(Status::State state) {
    const auto all = states();
    return std::find(all.begin(), all.end(), state) != all.end();
  }

  // Before the pipeline: its observer reports into them until the pipeline is gone.
  std::mutex mutex_;
  std::vector<Status::State> states_;
  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration_;
  std::shared_ptr<qorv::pipeline::pipeline_file_storage> storage_;
  std::shared_ptr<RecordingDownloader> downloader_;
  std::shared_ptr<pipeline_impl> pipeline_;
};

TEST_F(PipelineFeaturesTest, DepotsThatDoNotFitAreGoneBeforeAnythingIsDownloaded) {
  make_pipeline("CN", {{"beta", false}});
  // Files of a depot that is filtered out are removed with it.
  qorv::test::write_file((std::filesystem::path(data_) / "old_maps/tile").string(), "x");
  Depository build = offered(features_depot(Depot::PRESENT, kFeatures));
  build.mutable_depots(2)->set_local_folder((std::filesystem::path(data_) / "old_maps").string());
  LogLines log;
  deliver(build);
  EXPECT_EQ(next_depots(), (std::vector<std::string>{"features_config", "core", "ui", "undisclosed", "secret"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_) / "old_maps"));
  const auto next = pipeline_->get_next_depository();
  EXPECT_EQ(next.depots(2).depends_on_size(), 1);  // "ui" no longer waits for "maps"
  EXPECT_EQ(storage_->get_depot_state(kBuild, "undisclosed"), Depot::LOCKED);
  EXPECT_EQ(storage_->get_depot_state(kBuild, "secret"), Depot::LOCKED);
  // Announced, then (downloading automatically) only the depots that fit are fetched.
  EXPECT_TRUE(saw(Status::UPDATE_AVAILABLE));
  EXPECT_EQ(pipeline_->get_status().state(), Status::UPDATE_DOWNLOADING);
  EXPECT_EQ(downloaded_urls(), (std::vector<std::string>{"https://updates.example.test/depots/core.xz",
                                                         "https://updates.example.test/depots/ui.xz"}));
  EXPECT_TRUE(log.has("check_conditions_valid - no_maps_in_china - region 'CN' does not match conditions"));
  EXPECT_TRUE(log.has("check_conditions_valid - beta - feature flag 'beta' is disabled"));
}

TEST_F(PipelineFeaturesTest, ConditionsThatHoldKeepTheirDepots) {
  struct Case {
    std::string region;
    std::map<std::string, bool> flags;
    std::vector<std::string> kept;
  } cases[] = {
      {"de", {{"beta", true}}, {"features_config", "core", "maps", "beta_tools", "ui", "undisclosed", "secret"}},
      {"DE", {}, {"features_config", "core", "maps", "beta_tools", "ui", "undisclosed", "secret"}},  // flag default
      {"cn", {{"beta", true}}, {"features_config", "core", "beta_tools", "ui", "undisclosed", "secret"}},
      // The platform does not know the country: the China restriction cannot be judged, so it holds.
      {"", {{"beta", true}}, {"features_config", "core", "beta_tools", "ui", "undisclosed", "secret"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    make_pipeline(c.region, c.flags);
    deliver(offered(features_depot(Depot::PRESENT, kFeatures)));
    EXPECT_EQ(next_depots(), c.kept) << "region '" << c.region << "'";
    EXPECT_EQ(pipeline_->get_status().state(), Status::UPDATE_DOWNLOADING) << c.region;
  }
}

TEST_F(PipelineFeaturesTest, AnUnreadableConfigurationStopsTheBuildBeforeAnyDownload) {
  for (const char* text : {"{\"configurations\": [", "", R"({"configurations": [{"name": "a",
      "actions": {"conditionalDepots": ["maps"]}}, {"name": "b", "conditions": {"flagMustBeEnabled":
      {"default": "maybe"}}}]})"}) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    make_pipeline("CN");
    deliver(offered(features_depot(Depot::PRESENT, text)));
    const Status status = pipeline_->get_status();
    EXPECT_EQ(status.state(), Status::UPDATER_ERROR) << text;
    EXPECT_EQ(status.error_code(), 800);
    EXPECT_EQ(status.error_message(), "An error occurred while parsing features config file!");
    EXPECT_FALSE(saw(Status::UPDATE_AVAILABLE)) << text;
    EXPECT_TRUE(downloaded_urls().empty()) << text;
    // Nothing of it was applied, and nothing was requested.
    EXPECT_EQ(storage_->get_depot_state(kBuild, "maps"), Depot::ABSENT);
    // A later check starts again from a cleared error.
    EXPECT_EQ(pipeline_->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  }
}

TEST_F(PipelineFeaturesTest, TheFeatureDepotIsFetchedFirstAndTheBuildAnnouncedWhenItArrives) {
  make_pipeline("CN");
  Depository build = offered(listed_depot("features_config", Depot::ABSENT));
  deliver(build);
  // Only the feature depot is on its way; the build is not announced yet.
  EXPECT_EQ(downloaded_urls(), std::vector<std::string>{"https://updates.example.test/depots/features_config.xz"});
  EXPECT_EQ(pipeline_->get_status().state(), Status::CHECKING_FOR_UPDATES);
  EXPECT_EQ(storage_->get_depot_state(kBuild, "features_config"), Depot::DOWNLOADING);
  EXPECT_EQ(next_depots().size(), 8u);

  LogLines log;
  features_arrive();
  EXPECT_TRUE(log.has("Features config depot is present now, announcing update availability..."));
  EXPECT_TRUE(saw(Status::UPDATE_AVAILABLE));
  EXPECT_EQ(next_depots(), (std::vector<std::string>{"features_config", "core", "ui", "undisclosed", "secret"}));
  EXPECT_EQ(downloaded_urls().size(), 3u);  // core and ui follow
}

TEST_F(PipelineFeaturesTest, AFeatureDepotInAnotherStateIsAnError) {
  make_pipeline("CN");
  deliver(offered(features_depot(Depot::VERIFYING, kFeatures)));
  const Status status = pipeline_->get_status();
  EXPECT_EQ(status.state(), Status::UPDATER_ERROR);
  EXPECT_EQ(status.error_code(), 800);
  EXPECT_EQ(status.error_message(), "Invalid state VERIFYING for features_config depot");
  EXPECT_FALSE(saw(Status::UPDATE_AVAILABLE));
  EXPECT_TRUE(downloaded_urls().empty());
}

TEST_F(PipelineFeaturesTest, ABuildWithoutAFeatureDepotKeepsEverything) {
  make_pipeline("CN");
  Depository build = offered(listed_depot("features_config", Depot::ABSENT));
  build.mutable_depots()->erase(build.mutable_depots()->begin());
  LogLines log;
  deliver(build);
  EXPECT_TRUE(log.has("Depot not found : Exception"));
  EXPECT_TRUE(saw(Status::UPDATE_AVAILABLE));
  EXPECT_EQ(next_depots().size(), 7u);
}

TEST_F(PipelineFeaturesTest, ABuildResumedAfterARestartIsFilteredWhenItsFeatureDepotArrives) {
  // A prepared build whose feature depot was still on its way when the process ended.
  Depository build = offered(listed_depot("features_config", Depot::DOWNLOADING));
  const auto stored = make_storage("CN");
  ASSERT_TRUE(stored->save_next_depository(build) && stored->set_build_group(kBuild, "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"));
  make_pipeline("CN");
  pipeline_->start();
  EXPECT_EQ(storage_->get_depot_state(kBuild, "features_config"), Depot::DOWNLOADING);
  features_arrive();
  const auto names = next_depots();
  EXPECT_EQ(std::count(names.begin(), names.end(), "maps"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "beta_tools"), 0);
  EXPECT_FALSE(saw(Status::UPDATE_AVAILABLE));  // not announced: no check asked for it
  pipeline_->stop();
}

TEST_F(PipelineFeaturesTest, MissingKeysAreFetchedWithoutHoldingThePipeline) {
  qorv::concurrent::dpInit();
  install_build_1001();
  make_pipeline("DE");
  ASSERT_TRUE(storage_->are_keys_json_missing());
  LogLines log;
  pipeline_->start();
  // The key job is handed to the downloader and never answers: the refresh waits out its limit.
  const auto deadline = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (downloader_->taken().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_FALSE(downloader_->taken().empty());
  EXPECT_NE(downloader_->taken()[0].second->getUrl().find(kGroupA), std::string::npos);
  // Meanwhile the pipeline answers and changes at once.
  pipeline_->set_download_automatically(false);
  EXPECT_FALSE(pipeline_->get_periodic_check().download_automatically());
  EXPECT_FALSE(log.has("missing keys for build 1001"));
  const auto wait_end = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (!log.has("Failed to downloading missing keys for build 1001") && std::chrono::steady_clock::now() < wait_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(log.has("Failed to downloading missing keys for build 1001"));
  pipeline_.reset();
  qorv::concurrent::dpShutdown(true);
}

// A key refresh's report already on its way when the pipeline stops changes nothing: the stop
// retired what the refresh reports through, and that is judged under the pipeline's lock, after
// the stop. (The refused key document would set error 700.)
TEST_F(PipelineFeaturesTest, AKeyRefreshsReportOvertakenByAStopChangesNothing) {
  qorv::concurrent::dpInit();
  install_build_1001();
  make_pipeline("DE");
  pipeline_->start();
  const auto deadline = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (downloader_->taken().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_FALSE(downloader_->taken().empty());
  const auto job = downloader_->taken()[0].second;

  // The job's error report is held between its relay and the pipeline's lock while the pipeline
  // stops.
  struct hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id reporter;
    bool held = false;
    bool released = false;
  };
  auto h = std::make_shared<hold>();
  qorv::pipeline::set_report_hook([h](const char* report, const std::shared_ptr<qorv::pipeline::download_sink>&) {
    std::unique_lock lock(h->mutex);
    if (std::string(report) != "set_error" || h->reporter != std::this_thread::get_id()) return;
    h->held = true;
    h->changed.notify_all();
    h->changed.wait(lock, [&] { return h->released; });
  });
  std::thread reporter([h, job] {
    {
      std::lock_guard lock(h->mutex);
      h->reporter = std::this_thread::get_id();
    }
    job->useMemoryBuffer();
    job->onDownloadCompleted(qorv::downloader::Success);  // an empty key document
  });
  {
    std::unique_lock lock(h->mutex);
    EXPECT_TRUE(h->changed.wait_for(lock, qorv::test::hung_bound(), [&] { return h->held; }));
  }
  pipeline_->stop();
  const auto seen = states();
  {
    std::lock_guard lock(h->mutex);
    h->released = true;
    h->changed.notify_all();
  }
  reporter.join();
  qorv::pipeline::set_report_hook({});
  EXPECT_EQ(states(), seen);
  EXPECT_EQ(pipeline_->get_status().state(), Status::NO_UPDATES);
  pipeline_.reset();
  qorv::concurrent::dpShutdown(true);
}

TEST_F(PipelineFeaturesTest, MaintenanceOverlappingWithKeyRefreshesAndBuilds) {
  qorv::concurrent::dpInit();
  install_build_1001();
  make_pipeline("CN");
  pipeline_->start();  // keys are missing: a refresh runs on the background queue
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) pipeline_->purge();  // each start looks at the keys again
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      Channel channel;
      channel.set_name(i % 2 ? "beta" : "public");
      channel.add_access_groups(kGroupB);
      pipeline_->set_channel(channel);
      pipeline_->notify_protection_keys_used();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      pipeline_->change_status(Status::NO_UPDATES, Status::CHECKING_FOR_UPDATES);
      details_result result;
      result.depository = offered(features_depot(Depot::PRESENT, kFeatures));
      pipeline_->on_update_details_result(result);
      pipeline_->stop();
      pipeline_->start();
    }
  });
  for (auto& t : threads) t.join();
  // Every operation returned; the pipeline still answers and ends.
  EXPECT_NE(pipeline_->get_status().state(), Status::INVALID);
  pipeline_.reset();
  qorv::concurrent::dpShutdown(true);
}

TEST_F(PipelineFeaturesTest, PurgeForgetsThePreparedBuildAndResetsChannelAndSettings) {
  make_pipeline("DE");
  deliver(offered(features_depot(Depot::PRESENT, kFeatures)));
  Channel channel;
  channel.set_name("beta");
  channel.set_password("beta-password");
  channel.set_pipeline_host(qorv::pipeline::test::kHosts[2]);
  channel.add_access_groups(kGroupB);
  pipeline_->set_channel(channel);
  pipeline_->set_download_automatically(false);
  pipeline_->purge();
  EXPECT_TRUE(pipeline_->get_next_depository().build_id().empty());
  const Channel stored = storage_->get_channel_configuration();
  EXPECT_EQ(stored.name(), "public");
  EXPECT_EQ(stored.password(), "secret");
  EXPECT_EQ(stored.pipeline_host(), qorv::pipeline::test::kHosts[0]);
  EXPECT_EQ(stored.access_groups_size(), 0);
  EXPECT_EQ(pipeline_->get_channel().access_groups_size(), 1);  // only the configured group is left
  EXPECT_TRUE(pipeline_->get_periodic_check().download_automatically());
  EXPECT_EQ(pipeline_->get_status().state(), Status::NO_UPDATES);
  // A result of the check from before the purge changes nothing.
  details_result late;
  late.depository = offered(features_depot(Depot::PRESENT, kFeatures));
  pipeline_->on_update_details_result(late);
  EXPECT_TRUE(pipeline_->get_next_depository().build_id().empty());
}

TEST_F(PipelineFeaturesTest, SetChannelKeepsTheHostAndStoresNoGroups) {
  make_pipeline("DE");
  Channel channel;
  channel.set_name("beta");
  channel.add_access_groups(kGroupB);
  pipeline_->set_channel(channel);
  const Channel stored = storage_->get_channel_configuration();
  EXPECT_EQ(stored.name(), "beta");
  EXPECT_EQ(stored.pipeline_host(), qorv::pipeline::test::kHosts[0]);
  EXPECT_EQ(stored.access_groups_size(), 0);
  const Channel seen = pipeline_->get_channel();
  EXPECT_NE(std::find(seen.access_groups().begin(), seen.access_groups().end(), kGroupB), seen.access_groups().end());
}

TEST_F(PipelineFeaturesTest, ProtectionKeysUsedEndsOnlyTheKeysState) {
  make_pipeline("DE");
  ASSERT_TRUE(pipeline_->change_status(Status::NO_UPDATES, Status::UPDATE_READY));
  pipeline_->notify_protection_keys_used();
  EXPECT_EQ(pipeline_->get_status().state(), Status::UPDATE_READY);
  ASSERT_TRUE(pipeline_->change_status(Status::UPDATE_READY, Status::FEATURE_KEYS_AVAILABLE));
  LogLines log;
  pipeline_->notify_protection_keys_used();
  EXPECT_EQ(pipeline_->get_status().state(), Status::NO_UPDATES);
  EXPECT_TRUE(log.has("Received request to reset keys status..."));
  EXPECT_TRUE(log.has("Keys status was reset."));
}

}  // namespace
