// The engine's facade and life cycle: construction, the groups' relays (reports of a check that a
// later check, a stop or a purge replaced) and the end of the engine while reports run. Its parts'
// tests are in engine_state_test.cpp, update_check_test.cpp and depot_road_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "../src/storage/state_file.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "pipeline/download/capsule_download_group.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline/pipeline_impl_builder.h"
#include "pipeline_impl_fixture.h"

#include "test_support/pipeline/download_test_support.h"
#include "pipeline_site_fixture.h"
#include "test_support/eventually.h"
#include "test_support/pipeline/services_test_support.h"
#include "utils/threading/rw_lock.h"
#include "test_support/command.h"

namespace {

// The engine and the download groups keep their lock to themselves: a holder of one cannot take
// it (a caller that needs the engine still has while_still).
template <typename... Owners>
constexpr bool none_is_its_own_lock() {
  return (!std::is_convertible_v<Owners&, utils::threading::RWLock&> && ...);
}
static_assert(none_is_its_own_lock<qorv::pipeline::pipeline_impl, qorv::pipeline::download_group,
                                   qorv::pipeline::capsule_download_group, qorv::pipeline::check_download_group,
                                   qorv::pipeline::details_download_group,
                                   qorv::pipeline::keys_refresh_download_group>());

TEST_F(PipelineImplTest, ConstructionChecksItsPartsInOrder) {
  auto s = make_storage();
  struct Case {
    bool downloader, storage, configuration;
    std::string error;
  };
  const std::vector<Case> cases = {{false, false, false, "Invalid downloader"},
                                   {false, true, true, "Invalid downloader"},
                                   {true, false, false, "Invalid storage"},
                                   {true, true, false, "Invalid configuration"}};
  for (const auto& c : cases) {
    try {
      create_pipeline_impl(c.configuration ? configuration : nullptr, c.storage ? s : nullptr,
                           c.downloader ? downloader : nullptr, 86400, kMachineId);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  make_pipeline();
  const auto status = pipeline->get_status();
  EXPECT_EQ(status.state(), Status::NO_UPDATES);
  EXPECT_EQ(status.error_message(), "");
  EXPECT_TRUE(pipeline->is_update_enabled());
  EXPECT_FALSE(pipeline->is_automatic_install_ready());
  // The reporting handler is there from the start: errors reach it.
  pipeline->set_error(17, "boom");
  ASSERT_EQ(handler->error_events().size(), 1u);
  EXPECT_EQ(handler->error_events()[0],
            "pipeline|Pipeline state is changed to UPDATER_ERROR! Error code: 17. Error message: boom");
  EXPECT_EQ(pipeline->get_reporting_handler(), handler);
}

// Reports of a check that was cancelled reach nobody: no error from the cancelled jobs, no build
// taken into NEXT after a purge. The cancelled job's last report has been made once the downloader
// lets the job go (the pipeline forgot it with its groups); only then is the record read.
TEST_F(PipelineSiteTest, AStopOrAPurgeDropsWhatTheCancelledCheckStillReports) {
  publish(recipe(json::array({depot_recipe("core", 2000, 3)})));
  const auto watched = watch_downloads();
  for (const std::string document : {"update.json", "details.json"}) {
    SCOPED_TRACE(document);
    json routes = site["routes"];
    routes[kUpdatePath + "/" + document]["delay_ms"] = 3000;
    server.set_routes(routes);
    make_pipeline();
    pipeline->start();
    const auto before = hits(kUpdatePath + "/" + document);
    pipeline->check_for_updates();
    // The request reaches the server, whose answer waits: the cancel comes while it is in flight.
    ASSERT_TRUE(qorv::test::eventually([&] { return hits(kUpdatePath + "/" + document) > before; },
                                       qorv::test::hung_bound()));
    const std::weak_ptr<dl::DownloadJob> cancelled = watched->last_to("/" + document).job;
    ASSERT_FALSE(cancelled.expired());
    const auto from = record.size();
    if (document == "update.json")
      pipeline->stop();
    else
      pipeline->purge();
    if (const auto job = cancelled.lock()) {
      EXPECT_TRUE(job->isAborting()) << "the cancelled job was left running";
    }
    ASSERT_TRUE(qorv::test::eventually([&] { return cancelled.expired(); }))
        << "the cancelled job never ended";
    const auto all = record.all();
    for (std::size_t i = from; i < all.size(); ++i)
      EXPECT_TRUE(all[i].state() == Status::NO_UPDATES || all[i].state() == Status::CHECKING_FOR_UPDATES)
          << Status::State_Name(all[i].state()) << ": " << all[i].error_message();
    EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "");
  }
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;
using qorv::protocol::updates::Depository;

// What an earlier check's summary still reports once the next check began reaches nobody: not its
// failure (no error shown, the check goes on), not its result (no details asked for that build).
// The running check is answered by its own summary only.
TEST_F(PipelineImplTest, AnEarlierChecksLateReportsNeverAnswerTheRunningOne) {
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(store_app_key());  // keys in place: the installed build asks for none
  const auto last_job = [&] {
    return std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().back().second);
  };
  const struct {
    const char* report;
    std::string body;
    std::uint8_t code;
  } cases[] = {{"failure", "", dl::NotFound}, {"result", R"({"buildId": 11, "version": "1.1"})", dl::Success}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto earlier = last_job();
    ASSERT_NE(earlier, nullptr);
    ASSERT_TRUE(pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES));
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto running = last_job();
    ASSERT_NE(running, earlier);
    const auto jobs = downloader->taken().size();
    answer(earlier, c.body, c.code);
    EXPECT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);
    EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
    EXPECT_EQ(downloader->taken().size(), jobs) << "the earlier check's result was taken";
    const std::string own = R"({"buildId": 10, "version": "1.0"})";
    answer(running, own);
    answer_installed_details();
    EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES) << pipeline->get_status().error_message();
  }
}

// The same for what the earlier check's other jobs still report once the next check began: the key
// document a summary's changed group asked for (empty, or refused as keyless: errors 700 and 702),
// and the retry countdowns and progress of its summary and key jobs. The key job was aborted with
// its group; the running check shows none of it and is answered by its own summary.
TEST_F(PipelineImplTest, AnEarlierChecksKeyJobsAndCountdownsNeverAnswerTheRunningOne) {
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(store_app_key());
  const auto job_at = [&](std::size_t i) {
    return std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().at(i).second);
  };
  const struct {
    const char* report;
    std::string body;
  } cases[] = {{"empty key document", ""},
               {"key document without keys", R"({"accessGroup": ")" + kAppGroup + R"(", "lastModified": "9"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto summary = job_at(downloader->taken().size() - 1);
    pipeline->on_update_check_result({"10", {{kAppGroup, "10"}}});
    const auto key_job = job_at(downloader->taken().size() - 1);
    ASSERT_NE(std::dynamic_pointer_cast<qorv::pipeline::keymaster_content_job>(key_job), nullptr);
    ASSERT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);

    ASSERT_TRUE(pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES));
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto running = job_at(downloader->taken().size() - 1);
    ASSERT_NE(running, summary);
    EXPECT_TRUE(key_job->isAborting()) << "the earlier check's key job was left running";
    const auto events = handler->error_events().size();
    for (const auto& earlier : {summary, key_job}) {
      earlier->onProgress(dl::NotFound, 5);
      earlier->onDownloadEnded();
    }
    answer(key_job, c.body);
    const Status shown = pipeline->get_status();
    EXPECT_EQ(shown.state(), Status::CHECKING_FOR_UPDATES);
    EXPECT_EQ(shown.error_code(), 0) << shown.error_message();
    EXPECT_EQ(shown.retry_countdown(), 0u);
    EXPECT_FALSE(shown.has_progress());
    for (std::size_t i = events; i < handler->error_events().size(); ++i)
      EXPECT_EQ(handler->error_events()[i].find("UPDATER_ERROR"), std::string::npos) << handler->error_events()[i];

    const std::string own = R"({"buildId": 10, "version": "1.0"})";
    answer(running, own);
    answer_installed_details();
    EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES) << pipeline->get_status().error_message();
  }
}

// A cancelled check's key jobs report nothing to the crash-report handler, on any road out of a job:
// each job is held (taken, not ended), its check cancelled by the next check or a stop, then let
// go, either afterwards or while a report of the same check is under way (the summary's, which
// keeps the check's relay until it ends). An event then would tell of a check that no longer runs
// (a real cancel ends the job with its own download error).
TEST_F(PipelineImplTest, ACancelledChecksKeyJobsReportNothing) {
  const auto interrupting = std::make_shared<InterruptingHandler>();
  configuration->reporting_handler = interrupting;
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  ASSERT_TRUE(store_app_key());
  // The installed build's group: the check asks for its time stamp.
  ASSERT_TRUE(storage->set_build_group("10", kAppGroup));
  ASSERT_TRUE(storage->set_application_group({kAppGroup, 5}));
  const auto events = [&] {
    std::lock_guard lock(interrupting->mutex);
    return interrupting->errors.size() + interrupting->infos.size();
  };
  const std::string keyless = R"({"accessGroup": ")" + kAppGroup + R"(", "lastModified": "9"})";
  const struct {
    const char* road;
    bool time_stamp;  // the check's time-stamp job, else the key document job its answer asks for
    std::uint8_t code;
    std::string body;
  } roads[] = {{"key document: the download failed", false, dl::Cancelled, ""},
               {"key document: empty", false, dl::Success, ""},
               {"key document: no keys", false, dl::Success, keyless},
               {"time stamp: the download failed", true, dl::Cancelled, ""},
               {"time stamp: not a document", true, dl::Success, "{"}};
  for (const bool stop : {false, true}) {
    for (const bool in_report : {false, true}) {
      for (const auto& r : roads) {
        SCOPED_TRACE(std::string(r.road) + (stop ? ", a stop" : ", the next check") +
                     (in_report ? ", let go inside the summary's report" : ", let go afterwards"));
        pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
        const auto before = downloader->taken().size();
        ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
        if (!r.time_stamp) pipeline->on_update_check_result({"10", {{kAppGroup, "10"}}});
        std::shared_ptr<qorv::pipeline::pipeline_download_job> held;
        std::shared_ptr<qorv::pipeline::pipeline_download_job> summary;
        for (std::size_t i = before; i < downloader->taken().size(); ++i) {
          const auto job = std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken()[i].second);
          if (std::dynamic_pointer_cast<qorv::pipeline::short_json_download_job>(job)) summary = job;
          const bool is_time_stamp = std::dynamic_pointer_cast<qorv::pipeline::keymaster_last_modified_job>(job) != nullptr;
          const bool is_content = std::dynamic_pointer_cast<qorv::pipeline::keymaster_content_job>(job) != nullptr;
          if (r.time_stamp ? is_time_stamp : is_content) held = job;
        }
        ASSERT_NE(held, nullptr) << "the check made no such job";
        ASSERT_NE(summary, nullptr);

        bool let_go = false;
        const auto cancel_and_let_go = [&] {
          if (stop) {
            pipeline->stop();
          } else {
            pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES);
            pipeline->check_for_updates();
          }
          EXPECT_TRUE(held->isAborting());
          const auto reported = events();
          answer(held, r.body, r.code);
          EXPECT_EQ(events(), reported) << ::testing::PrintToString(interrupting->error_events());
          let_go = true;
        };
        if (in_report) {
          interrupting->on_summary_event = cancel_and_let_go;
          answer(summary, R"({"version": "1.1"})");
        } else {
          cancel_and_let_go();
        }
        EXPECT_TRUE(let_go) << "the summary never told why it is invalid";
      }
    }
  }
}

// A report already under way when its check ends (the summary has told why it is invalid; its
// error is still to come) is dropped when the next check begins or a stop comes meanwhile: the
// relay the report holds is no longer the current one.
TEST_F(PipelineImplTest, AReportUnderWayWhenItsCheckEndsIsDropped) {
  const auto interrupting = std::make_shared<InterruptingHandler>();
  configuration->reporting_handler = interrupting;
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(store_app_key());
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop" : "the next check");
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto earlier =
        std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().back().second);
    ASSERT_NE(earlier, nullptr);
    interrupting->on_summary_event = [&] {
      if (stop) {
        pipeline->stop();
      } else {
        pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES);
        pipeline->check_for_updates();
      }
    };
    const std::string invalid = R"({"version": "1.1"})";
    answer(earlier, invalid);
    EXPECT_FALSE(interrupting->on_summary_event) << "the summary never told why it is invalid";
    EXPECT_EQ(pipeline->get_status().state(), stop ? Status::NO_UPDATES : Status::CHECKING_FOR_UPDATES);
    EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
  }
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;

// The owners' last release while a download is reporting: the release returns only once that
// report has ended, the pipeline ends on the releasing thread (not later, on the reporting one),
// and a report that comes afterwards does nothing. Repeated, with the report on its own thread.
TEST_F(PipelineImplTest, TheLastReleaseWaitsForAReportInFlightAndLaterOnesDoNothing) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    downloader->jobs.clear();
    make_pipeline();
    pipeline->start();
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    ASSERT_EQ(downloader->taken().size(), 1u);
    auto summary = std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken()[0].second);
    ASSERT_NE(summary, nullptr);

    // The failed summary reaches the status observer, which holds the report until told.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, go = false;
    pipeline->set_status_callback([&](const Status& s) {
      if (s.state() != Status::UPDATER_ERROR) return;
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go; });
    });
    std::thread report([summary] { summary->onDownloadCompleted(dl::NotFound); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, qorv::test::hung_bound(), [&] { return inside; }));
    }
    const std::weak_ptr<qorv::pipeline::pipeline_impl> engine = pipeline->weak_from_this();
    std::atomic<bool> released{false};
    bool ended_on_release = false;
    std::thread owner([&] {
      pipeline.reset();
      ended_on_release = engine.expired();
      released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // must expire
    EXPECT_FALSE(released) << "the release did not wait for the report";
    {
      std::lock_guard lock(mutex);
      go = true;
      changed.notify_all();
    }
    owner.join();
    report.join();
    EXPECT_TRUE(ended_on_release);
    EXPECT_TRUE(engine.expired());
    // A report of the ended pipeline's job finds nothing to do.
    summary->onDownloadCompleted(dl::NotFound);
    summary->onProgress(dl::NotFound, 3);
  }
}

}  // namespace
