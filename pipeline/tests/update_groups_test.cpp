// The check, details and key-refresh groups: their requests, results and reports, the pipeline's
// lock held while a group reports, and the whole road check -> details -> keys -> depots over the
// real downloader and the update server.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "test_support/pipeline/download_test_support.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/download/capsule_download_group.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/https_test_server.h"
#include "test_support/update_site.h"
#include "test_support/command.h"

namespace {

using namespace qorv::pipeline;
using nlohmann::json;
using qorv::pipeline_test::FakeCheckSink;
using qorv::pipeline_test::FakeDepotSink;
using qorv::pipeline_test::LogLines;
using qorv::pipeline_test::RecordingDownloader;
using qorv::protocol::updates::Depot;
using qorv::protocol::updates::Depot_DownloadContext;
namespace dl = qorv::downloader;

// In these tests this id stands for the group a build's own details name. The next one is
// registered in storage as an additional group, tied to no build.
const std::string kGroupsApp = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
const std::string kGroupsAdd1 = "11111111-1111-1111-1111-111111111111";

// Makes a list of one key whose name comes from the prefix: `key_list("add", 5)` holds "add-key"
// with `lastModified` "5". Tests look the stored key up by that name, so the suffix must stay as
// it is.
json key_list(const std::string& prefix, std::uint64_t stamp) {
  return json::array({{{"name", prefix + "-key"}, {"version", 1}, {"lastModified", std::to_string(stamp)}, {"key", "m"}}});
}

// The stamp goes on the document and on its key alike, and the key is named after the group's id.
// A test can therefore tell from the stored key's stamp which delivery was merged.
std::string content(const std::string& uuid, std::uint64_t stamp, bool with_keys = true) {
  return json({{"accessGroup", uuid},
               {"lastModified", std::to_string(stamp)},
               {"keys", with_keys ? key_list(uuid, stamp) : json::array()}})
      .dump();
}

class GroupsTest : public qorv::pipeline::test::StorageTest {
 protected:
  // The order matters: the keymaster is built on the storage, and the details group takes the
  // keymaster. The check group takes none here, because each `add_check_jobs` call is given one or
  // null.
  void SetUp() override {
    storage = reload();
    keys = keymaster::create(storage);
    check = std::make_shared<check_download_group>(downloader, pipeline);
    details = std::make_shared<details_download_group>(downloader, pipeline, keys);
    // As the pipeline commits taken details: their build's group.
    pipeline->take = [this](details_result& d) {
      // The value returned here is the verdict on the details: false makes the group treat them as
      // refused. Saving the build's group is thus both the commit and the acceptance.
      return keys->set_build_access_group(d.depository.build_id(), d.build_access_group);
    };
  }

  std::shared_ptr<pipeline_file_storage> storage;
  std::shared_ptr<FakeCheckSink> pipeline = std::make_shared<FakeCheckSink>();
  // The depot road's sink, for the depots the details name.
  std::shared_ptr<FakeDepotSink> road = std::make_shared<FakeDepotSink>();
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::shared_ptr<keymaster> keys;
  std::shared_ptr<check_download_group> check;
  std::shared_ptr<details_download_group> details;

  // Picks the jobs of one type in the order they were handed over. The recorder keeps jobs of
  // earlier rounds and finished ones, so a test that starts several rounds must index into the
  // list or take `back()`.
  template <typename Job>
  std::vector<std::shared_ptr<Job>> taken_of() {
    std::vector<std::shared_ptr<Job>> jobs;
    for (const auto& [kind, job] : downloader->taken())
      if (auto j = std::dynamic_pointer_cast<Job>(job))
        jobs.push_back(j);
    return jobs;
  }

  // Plays a whole download on the calling thread: buffer, body, then completion. Whatever the
  // completion triggers in the group has happened when this returns, so tests check the results at
  // once without waiting.
  static void deliver(const std::shared_ptr<pipeline_download_job>& job, const std::string& body,
                      std::uint8_t code = 200) {
    job->useMemoryBuffer();
    job->writeData(body.data(), body.size());
    job->onDownloadCompleted(code);
  }

  // Always describes build 42 with an empty depot list; only the access group varies. Tests that
  // look up the build's group in storage rely on that id.
  static std::string details_doc(const std::string& group) {
    return json({{"buildId", 42}, {"version", "1"}, {"branch", "b"}, {"depots", json::array()},
                 {"keys", {{"accessGroup", group}}}})
        .dump();
  }
};

TEST_F(GroupsTest, CheckCollectsTheBuildAndTheChangedGroups) {
  ASSERT_TRUE(check->add_check_jobs("https://h/update.json", "41", nullptr, {}));
  check->start_jobs();
  EXPECT_EQ(check->running_count(), 1u) << "without a keymaster only the summary";
  // The reset clears the running job, so the next round counts from zero: the count below is 1
  // again, not 2.
  check->reset();

  ASSERT_TRUE(check->add_check_jobs("https://h/update.json", "41", keys, {}));
  check->start_jobs();
  EXPECT_EQ(check->running_count(), 1u) << "a build without access groups adds no time-stamp job";
  check->reset();

  // Both groups are now known with stamp 2, the first through build 41 and the second as an
  // additional group. That gives one summary job and two time-stamp jobs, the three running below.
  storage->set_build_group("41", kGroupsApp);
  storage->set_application_group({kGroupsApp, 2});
  storage->set_additional_groups({{kGroupsAdd1, 2}});
  ASSERT_TRUE(check->add_check_jobs("https://h/update.json", "41", keys, {}));
  check->start_jobs();
  EXPECT_EQ(check->running_count(), 3u);
  auto stamps = taken_of<keymaster_last_modified_job>();
  auto summary = taken_of<short_json_download_job>();
  ASSERT_EQ(stamps.size(), 2u);
  // Three summaries, one from each round of this test, since the recorder forgets nothing. Only
  // the last belongs to the round that is running.
  ASSERT_EQ(summary.size(), 3u);
  // Stamp 3 is newer than the stored 2, so this group counts as changed. The other one is answered
  // with 2, equal to what is stored, and must not appear in the result.
  deliver(stamps[0], R"({"lastModified": 3})");
  deliver(summary.back(), R"({"buildId": 42, "version": "1"})");
  EXPECT_TRUE(pipeline->check_results.empty()) << "a time-stamp job still runs";
  deliver(stamps[1], R"({"lastModified": 2})");
  ASSERT_EQ(pipeline->check_results.size(), 1u);
  EXPECT_EQ(pipeline->check_results[0].build_id, "42");
  // A changed group is paired with the build it belongs to, here the installed 41. For an
  // additional group the build part is empty, as in the pairs the other tests pass.
  EXPECT_EQ(pipeline->check_results[0].access_groups, (std::vector<access_group_def>{{kGroupsApp, "41"}}));
}

TEST_F(GroupsTest, DetailsFetchTheBuildsKeysAndKeepAnEarlierAcceptance) {
  // The group starts at stamp 0, so the document delivered below with stamp 4 is newer than what
  // is stored.
  storage->set_additional_groups({{kGroupsAdd1, 0}});
  ASSERT_TRUE(details->add_details_jobs("https://h/details.json", {}));
  ASSERT_TRUE(details->add_keys_content_jobs({{kGroupsAdd1, ""}}));
  details->start_jobs();
  // Once the group has started, both ways of adding work are refused until it is reset, so a
  // second request cannot mix its jobs into a running round.
  EXPECT_FALSE(details->add_details_jobs("https://h/details.json", {}));
  EXPECT_FALSE(details->add_keys_content_jobs({{kGroupsAdd1, ""}}));
  // The key document arrives before the details on purpose: readiness is set while the build's own
  // group is still unknown, and taking the details afterwards must not clear it.
  deliver(taken_of<keymaster_content_job>().at(0), content(kGroupsAdd1, 4));
  EXPECT_TRUE(details->result().keys_ready);
  deliver(taken_of<long_json_download_job>().at(0), details_doc(kGroupsApp));
  EXPECT_TRUE(details->result().keys_ready) << "an accepted document is not forgotten";
  // Written by the `take` callback from `SetUp`, which shows that the details were offered to the
  // pipeline before the result was reported.
  EXPECT_EQ(storage->get_build_group("42"), kGroupsApp);
  auto app_jobs = taken_of<keymaster_content_job>();
  ASSERT_EQ(app_jobs.size(), 2u) << "the build's own group is fetched";
  EXPECT_EQ(app_jobs[1]->uuid(), kGroupsApp);
  // The job for the build's own group was added while the round was running, so the round is not
  // over and nothing may be reported until that job ends as well.
  EXPECT_TRUE(pipeline->details_results.empty());
  deliver(app_jobs[1], content(kGroupsApp, 1));
  ASSERT_EQ(pipeline->details_results.size(), 1u);
  EXPECT_TRUE(pipeline->details_results[0].keys_ready);
  EXPECT_EQ(pipeline->details_results[0].build_access_group, kGroupsApp);
  EXPECT_EQ(storage->get_key(kGroupsApp + "-key").last_modified(), 1u);
}

TEST_F(GroupsTest, DetailsResultStartsNothingTwice) {
  details_result result;
  details->set_details_result(result);
  EXPECT_EQ(details->queued_count() + details->running_count(), 0u) << "no access group";
  result.depository.set_build_id("42");
  result.build_access_group = kGroupsApp;
  details->set_details_result(result);
  EXPECT_EQ(details->running_count(), 1u);
  // The same result set again must not queue the same key document again. The group remembers what
  // it has asked for, even though that job has not been answered yet.
  details->set_details_result(result);
  EXPECT_EQ(details->running_count(), 1u) << "already requested since the reset";
  EXPECT_FALSE(details->result().keys_ready);
}

// Details the pipeline refuses (of another build than the summary offered) change nothing of the
// group's result and fetch no key of the group they name.
TEST_F(GroupsTest, RefusedDetailsLeaveTheResultAsItWas) {
  details_result first;
  first.depository.set_build_id("42");
  first.build_access_group = kGroupsApp;
  details->set_details_result(first);
  ASSERT_EQ(details->running_count(), 1u);
  // Replaced only after the first result was taken, so build 42 is in place when the refusal
  // comes. From here any build but 42 is refused.
  pipeline->take = [](details_result& d) { return d.depository.build_id() == "42"; };
  details_result other;
  other.depository.set_build_id("43");
  other.build_access_group = kGroupsAdd1;
  // Set to true so that a partial copy would show: if the refused result leaked into the group's
  // own, `keys_ready` would turn true below.
  other.keys_ready = true;
  details->set_details_result(other);
  const details_result kept = details->result();
  EXPECT_EQ(kept.depository.build_id(), "42");
  EXPECT_EQ(kept.build_access_group, kGroupsApp);
  EXPECT_FALSE(kept.keys_ready);
  EXPECT_EQ(details->running_count(), 1u) << "no key of the refused details' group is fetched";
}

TEST_F(GroupsTest, KeyRefresh) {
  // The 50 milliseconds limit how long a waiter blocks, not how long the refresh may run. The
  // timeout case below really waits that long.
  auto refresh = std::make_shared<keys_refresh_download_group>(downloader, pipeline, keys, std::chrono::milliseconds(50));
  {
    LogLines log;
    EXPECT_FALSE(refresh->redownload_keys());
    EXPECT_TRUE(log.has("keys_refresh_download_group: No new groups to fetch keys"));
    EXPECT_TRUE(log.has("Cannot redownload_keys - Group is already processing keys download"));
    EXPECT_TRUE(refresh->wait_for_keys_processing()) << "none running";
  }
  storage->set_additional_groups({{kGroupsAdd1, 0}});
  // Adding a group only makes it pending; `redownload_keys` starts the fetch. A delivered document
  // then takes the group off the pending list, and with none left the refresh ends.
  refresh->add_group({kGroupsAdd1, ""});
  ASSERT_TRUE(refresh->redownload_keys());
  EXPECT_FALSE(refresh->redownload_keys()) << "one refresh at a time";
  deliver(taken_of<keymaster_content_job>().at(0), content(kGroupsAdd1, 2));
  EXPECT_TRUE(refresh->pending().empty());
  EXPECT_FALSE(refresh->processing());
  EXPECT_TRUE(refresh->wait_for_keys_processing());

  // A refresh that does not end in time: the waiter gives up, but the refresh still runs, so no
  // second one starts until its pass ends.
  refresh->add_group({kGroupsAdd1, ""});
  ASSERT_TRUE(refresh->redownload_keys());
  LogLines log;
  EXPECT_FALSE(refresh->wait_for_keys_processing());
  EXPECT_TRUE(log.has("keys_refresh_download_group: keys processing timeout"));
  EXPECT_TRUE(refresh->processing());
  EXPECT_FALSE(refresh->redownload_keys()) << "the timed-out refresh still runs";
  // Index 1, because the finished job of the first refresh is still at index 0. Ending this pass
  // late must still clear the processing state that the timeout left alone.
  deliver(taken_of<keymaster_content_job>().at(1), content(kGroupsAdd1, 3));
  EXPECT_FALSE(refresh->processing());
  EXPECT_TRUE(refresh->wait_for_keys_processing());

  // A waiter wakes when the passes end, not at its limit (an hour here): the pass ends only once
  // the waiter waits (its line is written under the lock the end takes).
  auto patient = std::make_shared<keys_refresh_download_group>(downloader, pipeline, keys, std::chrono::hours(1));
  patient->add_group({kGroupsAdd1, ""});
  ASSERT_TRUE(patient->redownload_keys());
  LogLines waiting;
  // The waiter needs its own thread because this one has to deliver the document that wakes it.
  // With a limit of an hour, a missed wake-up shows as a hang and cannot pass as a timeout.
  auto waiter = std::async(std::launch::async, [&] { return patient->wait_for_keys_processing(); });
  while (!waiting.has("keys_refresh_download_group: waiting for keys processing")) std::this_thread::yield();
  deliver(taken_of<keymaster_content_job>().back(), content(kGroupsAdd1, 4));
  EXPECT_TRUE(waiter.get());
}

// A refresh whose key jobs the downloader refuses (stopped, full) never runs: nothing would end
// it, and every later refresh would find one still running.
TEST_F(GroupsTest, KeyRefreshWhoseJobsAreRefusedDoesNotRun) {
  // Only the memory queue refuses, since key documents are fetched through it. The exception has
  // to be caught inside the refresh and turned into a false result.
  struct Refusing : RecordingDownloader {
    void enqueueMemoryDownload(const std::shared_ptr<dl::DownloadJob>&) override { throw std::runtime_error("full"); }
  };
  auto refresh = std::make_shared<keys_refresh_download_group>(std::make_shared<Refusing>(), pipeline, keys,
                                                               std::chrono::hours(1));
  storage->set_additional_groups({{kGroupsAdd1, 0}});
  refresh->add_group({kGroupsAdd1, ""});
  EXPECT_FALSE(refresh->redownload_keys());
  // An assertion and not an expectation: if the refresh still counted as running, the wait on the
  // next line could block for its full hour.
  ASSERT_FALSE(refresh->processing());
  EXPECT_TRUE(refresh->wait_for_keys_processing()) << "none running";
}

// A depot asked for again in another form, which the downloader refuses, is the owner's error:
// its download would otherwise wait on a job that never runs.
TEST_F(GroupsTest, ADepotFetchedAgainThatTheDownloaderRefusesIsAnError) {
  struct Refusing : RecordingDownloader {
    void enqueueFileDownload(const std::shared_ptr<dl::DownloadJob>&) override { throw std::runtime_error("full"); }
  };
  std::error_code ec;
  // The folder is opened for real first, so that the refusing downloader is the only thing left
  // that can fail and the error below has one possible cause.
  road->depot_folder =
      depot_temporaries::open(data_folder_of(*qorv::pipeline::test::make_configuration(data_)), data_, ec);
  ASSERT_TRUE(road->depot_folder) << ec.message();
  auto depots = std::make_shared<capsule_download_group>(std::make_shared<Refusing>(), road);
  Depot_DownloadContext context;
  context.set_build_id("42");
  context.set_depot_name("core");
  context.set_url("https://updates.example.test/depots/core");
  context.set_size(1000);
  // The call hands back no result here, so the test looks for the failure in the sink: exactly one
  // error, with the general failure code and the depot's name in its message.
  depots->redownload_plain(context);
  ASSERT_EQ(road->errors.size(), 1u);
  EXPECT_EQ(road->errors[0].code, dl::GenericFailure);
  EXPECT_NE(road->errors[0].message.find("core"), std::string::npos) << road->errors[0].message;
}

TEST_F(GroupsTest, KeyRefreshPassesAreBounded) {
  auto refresh = std::make_shared<keys_refresh_download_group>(downloader, pipeline, keys);
  storage->set_additional_groups({{kGroupsAdd1, 0}});
  refresh->add_group({kGroupsAdd1, ""});
  ASSERT_TRUE(refresh->redownload_keys());
  // Each failed pass starts the next with one new job, so pass 1 finds one job, pass 2 two and
  // pass 3 three. After the last failure no fourth job may appear, which the count after the loop
  // checks.
  for (int pass = 1; pass <= keys_refresh_download_group::max_passes; ++pass) {
    auto jobs = taken_of<keymaster_content_job>();
    ASSERT_EQ(jobs.size(), static_cast<size_t>(pass));
    EXPECT_TRUE(refresh->processing());
    deliver(jobs.back(), "", dl::NotFound);
  }
  EXPECT_EQ(taken_of<keymaster_content_job>().size(), static_cast<size_t>(keys_refresh_download_group::max_passes));
  EXPECT_FALSE(refresh->processing());
  EXPECT_TRUE(refresh->wait_for_keys_processing());
  // The 3 in this text is the value of `max_passes`; changing that constant means changing the
  // expected message too.
  EXPECT_NE(pipeline->handler->error_events().back().find("no keys after 3 passes"), std::string::npos);
  EXPECT_EQ(refresh->pending().size(), 1u) << "a later refresh may try again";
}

// The pipeline calls its groups under its own lock while their jobs report to it: a group must not
// hold its mutex while it calls the pipeline. The key refresh, out of passes with groups still
// pending, reports its give-up each time it finishes, while the pipeline asks whether it is
// processing.
TEST_F(GroupsTest, PipelineLockHeldWhileGroupsReportShowsNoDeadlock) {
  auto refresh = std::make_shared<keys_refresh_download_group>(downloader, pipeline, keys);
  storage->set_additional_groups({{kGroupsAdd1, 0}});
  refresh->add_group({kGroupsAdd1, ""});
  ASSERT_TRUE(refresh->redownload_keys());
  for (int pass = 1; pass <= keys_refresh_download_group::max_passes; ++pass)
    deliver(taken_of<keymaster_content_job>().back(), "", dl::NotFound);
  // Giving up has already reported at least once, so the count is taken here and the final check
  // expects exactly 2000 more, one for each call in the reporter's loop.
  const auto reports_before = pipeline->handler->error_events().size();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::atomic<bool> stop{false};
  auto pipeline_side = std::thread([&] {
    while (!stop) {
      // This thread takes the pipeline's lock first and then enters the groups, while the reporter
      // enters the groups first and they call the pipeline. A group that kept its mutex during
      // that call would complete the cycle and block both threads.
      std::lock_guard guard(pipeline->pipeline_lock);
      details->add_keys_content_jobs({});
      check->set_build_id("1");
      (void)refresh->processing();
    }
  });
  std::thread reporter([&, done] {
    for (int i = 0; i < 2000; ++i) {
      details->on_downloads_finished();
      check->on_downloads_finished();
      refresh->on_downloads_finished();
    }
    done->set_value();
  });
  // The wait is bounded because joining deadlocked threads would never return. The promise is
  // shared and copied into the reporter, so it stays alive for as long as that thread does.
  const auto status = finished.wait_for(qorv::test::hung_bound());
  stop = true;
  if (status != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    // A joinable thread that is destroyed ends the program with `std::terminate`, and detached
    // threads would go on using this function's locals after a return. Leaving through
    // `quick_exit` avoids both, as no destructors of these locals run.
    pipeline_side.detach();
    reporter.detach();
    std::quick_exit(1);
  }
  pipeline_side.join();
  reporter.join();
  EXPECT_EQ(pipeline->details_results.size(), 2000u);
  EXPECT_EQ(pipeline->handler->error_events().size(), reports_before + 2000u);
}

// check -> details -> keys -> depots, against the update server with encrypted documents.
TEST_F(GroupsTest, WholeRoadOverTheUpdateServer) {
  qorv::test::HttpsTestServer server;
  server.trust_in(root_.path());
  const std::string host = server.url("");
  auto configuration = qorv::pipeline::test::make_configuration(data_);
  configuration->pipeline_host = host;
  configuration->pipeline_hosts = {host};
  storage = std::make_shared<pipeline_file_storage>(configuration, [] { return std::string("DE"); });
  storage->prepare();
  // Stamp 0 here against 5 on the server makes this group the changed one. Build 41 is given no
  // group in this storage, so the check reports only the additional group.
  storage->set_additional_groups({{kGroupsAdd1, 0}});
  // Storage, keymaster and groups are all replaced, because those from `SetUp` are tied to the old
  // storage and the recording downloader. The `take` callback reads the `keys` member when it is
  // called, so it uses the new keymaster without being set again.
  keys = keymaster::create(storage);
  pipeline->channel.set_pipeline_host(host);
  pipeline->channel.set_password("channel-password");
  // This local hides the fixture's recording downloader, so `taken_of` sees none of the jobs
  // below. Results are awaited through the sinks instead.
  auto downloader = dl::makeDownloader({.backends = {dl::Curl}}, true);
  check = std::make_shared<check_download_group>(downloader, pipeline);
  details = std::make_shared<details_download_group>(downloader, pipeline, keys);
  std::error_code ec;
  road->depot_folder = depot_temporaries::open(data_folder_of(*configuration), data_, ec);
  ASSERT_TRUE(road->depot_folder) << ec.message();
  auto depots = std::make_shared<capsule_download_group>(downloader, road);

  // Builds `n` repeatable hex digits, that is `n / 2` bytes. With seed 3 the digits begin
  // 0369cf26: at index 7 the term `i / 7` adds one, 21 + 1 = 22, and 22 % 16 is 6.
  auto hex = [](int n, int seed) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "0123456789abcdef"[(i * seed + i / 7) % 16];
    return h;
  };
  // The password and the iv word must match what the channel and the document jobs use, or the
  // encrypted documents could not be read. The group stamps 5 and 3 are those expected of the
  // stored keys at the end.
  const auto site = qorv::test::make_update_site(
      {{"out", (server.folder() / "site").string()},
       {"encrypt", true},
       {"password", "channel-password"},
       {"iv_word", update_document_iv_word},
       {"sign", true},
       {"build_id", 42},
       {"version", "2.0"},
       {"access_group", kGroupsApp},
       {"depots", {{{"name", "core"}, {"files", {{{"name", "bin/core.dll"}, {"data_hex", hex(200000, 3)}}}}},
                   {{"name", "extra_1"}, {"files", {{{"name", "x.txt"}, {"data_hex", hex(5000, 5)}}}}}}},
       {"groups", {{{"uuid", kGroupsAdd1}, {"lastModified", 5}, {"keys", key_list("add", 5)}},
                   {{"uuid", kGroupsApp}, {"lastModified", 3}, {"keys", key_list("app", 3)}}}}});
  server.set_routes(site["routes"]);
  const std::string base = host + "/pipeline/v2/update/p/win/live";

  ASSERT_TRUE(check->add_check_jobs(base + "/update.json", "41", keys, {{"qorv-install-id", "m"}}));
  check->start_jobs();
  ASSERT_TRUE(pipeline->wait_for([&] { return !pipeline->check_results.empty(); }));
  const auto checked = pipeline->read<update_check_result>([&] { return pipeline->check_results[0]; });
  EXPECT_EQ(checked.build_id, "42");
  EXPECT_EQ(checked.access_groups, (std::vector<access_group_def>{{kGroupsAdd1, ""}}));
  EXPECT_EQ(server.requests("/pipeline/v2/update/p/win/live/update.json").at(0)["headers"].value("qorv-install-id", ""), "m");

  ASSERT_TRUE(details->add_details_jobs(base + "/details.json", {}));
  // The check's own result is passed on unchanged, as the road hands it over. The build's group is
  // not in it; the details group learns of it from the details document and fetches its keys
  // within the same round.
  ASSERT_TRUE(details->add_keys_content_jobs(checked.access_groups));
  details->start_jobs();
  ASSERT_TRUE(pipeline->wait_for([&] { return !pipeline->details_results.empty(); }));
  const auto result = pipeline->read<details_result>([&] { return pipeline->details_results[0]; });
  ASSERT_TRUE(pipeline->read<bool>([&] { return pipeline->errors.empty(); }));
  EXPECT_TRUE(result.keys_ready);
  EXPECT_EQ(result.build_access_group, kGroupsApp);
  EXPECT_EQ(storage->get_key("add-key").last_modified(), 5u);
  EXPECT_EQ(storage->get_key("app-key").last_modified(), 3u);
  // The group's stored stamp has moved from 0 to the server's 5, so a later check with the same
  // answer would find nothing newer.
  EXPECT_EQ(storage->get_additional_group(kGroupsAdd1).last_modified, 5u);
  ASSERT_EQ(result.depository.depots_size(), 2);

  for (const auto& depot : result.depository.depots()) {
    Depot_DownloadContext context;
    context.set_build_id(result.depository.build_id());
    context.set_depot_name(depot.name());
    context.set_url(depot.url());
    context.set_mac(depot.mac());
    context.set_size(depot.size());
    road->set_state(depot.name(), Depot::DOWNLOADING);
    depots->download_compressed_depot_async(context, depot_download_job::compression_lzma);
  }
  depots->start_capsule_download();
  // An error also ends the wait, so a failed download shows at once in the comparison below and
  // does not use up the whole time limit.
  ASSERT_TRUE(road->wait_for([&] { return road->downloaded.size() == 2 || !road->errors.empty(); }));
  for (const std::string name : {"core", "extra_1"}) {
    // Compares with the depot file the site builder wrote, not with the hex data it was made from,
    // so the download must deliver that file byte for byte.
    EXPECT_EQ(road->read<std::string>([&] { return road->downloaded_bytes[name]; }),
              qorv::test::read_file(site["depots"][name]["path"].get<std::string>()))
        << name;
  }
}

}  // namespace
