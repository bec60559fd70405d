// A report of a download group that reaches the engine after its relay was replaced (by the next
// check, or by a stop) changes nothing, also when it entered the relay before: whether the relay is
// current is judged under the engine's lock, where the replacement happens.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_site_fixture.h"
#include "test_support/pipeline/download_test_support.h"

namespace {

using namespace qorv::pipeline_test;
using qorv::pipeline::details_result;
using qorv::pipeline::check_sink;
using qorv::pipeline::depot_sink;
using qorv::pipeline::download_sink;
using qorv::pipeline::pipeline_impl;
using qorv::pipeline::update_check_result;

// Hands jobs to the real downloader until told to keep them: a check begun then stays checking,
// and every job asked for from then on is counted.
class KeepingDownloader : public qorv::downloader::Downloader {
 public:
  explicit KeepingDownloader(std::shared_ptr<qorv::downloader::Downloader> inner) : inner_(std::move(inner)) {}
  void enqueueFileDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    if (!keep(job)) inner_->enqueueFileDownload(job);
  }
  void enqueueMemoryDownload(const std::shared_ptr<qorv::downloader::DownloadJob>& job) override {
    if (!keep(job)) inner_->enqueueMemoryDownload(job);
  }
  void start() override { inner_->start(); }
  void stop(bool abort_running) override { inner_->stop(abort_running); }
  void keep_from_now(bool keeping) {
    std::lock_guard lock(mutex_);
    keeping_ = keeping;
    kept_.clear();
  }
  std::size_t kept() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  bool keep(const std::shared_ptr<qorv::downloader::DownloadJob>& job) {
    std::lock_guard lock(mutex_);
    if (keeping_) kept_.push_back(job);
    return keeping_;
  }
  const std::shared_ptr<qorv::downloader::Downloader> inner_;
  std::mutex mutex_;
  bool keeping_ = false;
  std::vector<std::shared_ptr<qorv::downloader::DownloadJob>> kept_;
};

// One operation of a relay, made through a relay that is replaced while the report waits between
// the relay and the engine's lock. `answer` tells whether it answered as a dropped report does.
struct late_report {
  const char* name;
  bool of_the_check;  // through the check's relay, replaced by the next check; else the downloads', by a stop
  std::function<bool(download_sink& relay, const Depot::DownloadContext& core, const std::string& mac)> answer;
};

// Each relay is the sink of its part only: the check's relay is no depot sink, the downloads' no
// check sink.
check_sink& as_check(download_sink& relay) { return dynamic_cast<check_sink&>(relay); }
depot_sink& as_depots(download_sink& relay) { return dynamic_cast<depot_sink&>(relay); }

TEST_F(PipelineSiteTest, AReportOvertakenByTheNextCheckOrAStopChangesNothing) {
  const std::vector<late_report> reports = {
      {"set_error", true, [](auto& r, auto&, auto&) { return r.set_error(799, "late"), true; }},
      {"set_error", false, [](auto& r, auto&, auto&) { return r.set_error(799, "late"), true; }},
      {"set_progress", false,
       [](auto& r, auto&, auto&) { return as_depots(r).set_progress(0, 42.0f, 1.0f, 1, 2), true; }},
      {"set_retry_countdown", false,
       [](auto& r, auto&, auto&) { return as_depots(r).set_retry_countdown(798, 9), true; }},
      {"get_reporting_handler", true, [](auto& r, auto&, auto&) { return r.get_reporting_handler() == nullptr; }},
      {"get_reporting_handler", false, [](auto& r, auto&, auto&) { return r.get_reporting_handler() == nullptr; }},
      {"on_update_check_result", true,
       [](auto& r, auto&, auto&) { return as_check(r).on_update_check_result(update_check_result{"42", {}}), true; }},
      {"on_update_details_result", true,
       [](auto& r, auto&, auto&) { return as_check(r).on_update_details_result(details_result{}), true; }},
      {"take_details", true,
       [](auto& r, auto&, auto&) {
         details_result details;
         return !as_check(r).take_details(details);
       }},
      {"set_unpacking", false, [](auto& r, auto&, auto&) { return as_depots(r).set_unpacking(), true; }},
      {"on_depot_downloaded", false,
       [](auto& r, auto& core, auto&) { return as_depots(r).on_depot_downloaded(core, {}), true; }},
      {"remove_from_cache", false, [](auto& r, auto&, auto& mac) { return as_depots(r).remove_from_cache(mac), true; }},
      {"set_depot_state", false,
       [](auto& r, auto& core, auto&) { return !as_depots(r).set_depot_state(core, Depot::PRESENT, Depot::ABSENT); }},
  };
  auto keeping = std::make_shared<KeepingDownloader>(downloader);
  downloader = keeping;
  publish(recipe(json::array({depot_recipe("core", 3000, 3)})));
  const std::string mac = site["depots"]["core"]["mac"];

  for (const auto& report : reports) {
    SCOPED_TRACE(std::string(report.name) + (report.of_the_check ? " of the check" : " of the downloads"));
    // A prepared build, and the relays its road went through.
    drop_pipeline();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    keeping->keep_from_now(false);
    struct seen_relays {
      std::mutex mutex;
      std::shared_ptr<download_sink> check, downloads;
    };
    auto seen = std::make_shared<seen_relays>();
    qorv::pipeline::set_report_hook([seen](const char* name, const std::shared_ptr<download_sink>& relay) {
      std::lock_guard lock(seen->mutex);
      if (std::string(name) == "on_update_check_result") seen->check = relay;
      if (std::string(name) == "set_depot_state") seen->downloads = relay;
    });
    auto handler = std::make_shared<RecordingHandler>();
    auto c = make_configuration();
    c->reporting_handler = handler;
    make_pipeline(c);
    pipeline->start();
    const auto from = record.size();
    pipeline->check_for_updates();
    ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
    qorv::pipeline::set_report_hook({});
    ASSERT_NE(seen->check, nullptr);
    ASSERT_NE(seen->downloads, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<depot_sink>(seen->check), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<check_sink>(seen->downloads), nullptr);
    auto relay = report.of_the_check ? seen->check : seen->downloads;
    const auto core = download_context_of("42", storage->get_depot("42", "core"), Depot::NEXT);

    // The report enters the relay; the next check (its documents kept from the server) or a stop
    // replaces it; then the report goes on.
    keeping->keep_from_now(true);
    HeldReports held(report.name, true);
    bool dropped = false;
    std::thread reporter = held.report_on_own_thread([&] { dropped = report.answer(*relay, core, mac); });
    ASSERT_NE(held.wait_held(), nullptr);
    if (report.of_the_check) {
      const auto asked = record.size();
      pipeline->check_for_updates();
      ASSERT_GE(record.wait_state(Status::CHECKING_FOR_UPDATES, asked), 0);
    } else {
      pipeline->stop();
    }
    const auto statuses = record.size();
    const auto infos = depots.all().size();
    const auto jobs = keeping->kept();
    held.release();
    reporter.join();

    EXPECT_TRUE(dropped);
    EXPECT_EQ(record.size(), statuses) << ::testing::PrintToString(record.states());
    EXPECT_EQ(pipeline->get_status().state(),
              report.of_the_check ? Status::CHECKING_FOR_UPDATES : Status::NO_UPDATES);
    EXPECT_EQ(depots.all().size(), infos);
    EXPECT_EQ(keeping->kept(), jobs) << "the late report asked for downloads";
    EXPECT_EQ(next_state("core"), Depot::PRESENT);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data) / "cache" / mac));
    EXPECT_TRUE(handler->error_events().empty()) << ::testing::PrintToString(handler->error_events());
  }
}

// A stop retires what the groups made before it report through; those made after it report
// again, so a pipeline stopped and started, or restarted, still brings a build to READY.
TEST_F(PipelineSiteTest, AfterAStopTheNextGroupsReportAgain) {
  publish(recipe(json::array({depot_recipe("core", 3000, 3)})));
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "stop, then start");
    drop_pipeline();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    make_pipeline();
    pipeline->start();
    if (restart) {
      pipeline->restart();
    } else {
      pipeline->stop();
      pipeline->start();
    }
    const auto from = record.size();
    pipeline->check_for_updates();
    ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
    EXPECT_EQ(next_state("core"), Depot::PRESENT);
  }
}

}  // namespace
