// The engine's shared state: the status changed only from the state expected, and an error that
// stands kept over a state file that could not be written.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/storage/state_file.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline_impl_fixture.h"
#include "test_support/eventually.h"

namespace {

// The engine's fixture, driving its shared state.
class EngineStateTest : public PipelineImplTest {};

TEST_F(EngineStateTest, ChangeStatusOnlyFromTheExpectedState) {
  make_pipeline();
  EXPECT_FALSE(pipeline->change_status(Status::UPDATE_READY, Status::UPDATE_INSTALLING));
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
  EXPECT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_READY));
  EXPECT_TRUE(pipeline->change_status(Status::UPDATE_READY, Status::UPDATE_INSTALLING));
  EXPECT_EQ(pipeline->get_status().state(), Status::UPDATE_INSTALLING);
}

// A depot's report whose state cannot be written while an error stands (a download that failed) ends
// in that error: the failed write is logged, never told over the end its caller has seen. Without
// a standing error the same report ends in the failed write's error, naming the file.
TEST_F(EngineStateTest, AFailedStateWriteNeverOverwritesAStandingError) {
  for (const bool standing : {true, false}) {
    SCOPED_TRACE(standing ? "an error stands" : "no error stands");
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {depot("a", Depot::ABSENT, false)}));
    make_pipeline();
    if (standing) pipeline->set_error(601, "the download failed");
    Depot_DownloadContext context;
    context.set_build_id("11");
    context.set_depot_name("a");
    qorv::pipeline::state_file::set_write_hook([](const std::string& name) { return name != "next.json"; });
    pipeline->set_depot_state(context, Depot::ABSENT, Depot::REQUESTED);
    qorv::pipeline::state_file::set_write_hook({});
    const Status end = pipeline->get_status();
    EXPECT_EQ(end.state(), Status::UPDATER_ERROR);
    EXPECT_EQ(end.error_code(), standing ? 601 : 700);
    EXPECT_EQ(end.error_message().find("the download failed") != std::string::npos, standing) << end.error_message();
    EXPECT_EQ(end.error_message().find("Cannot write '") != std::string::npos, !standing) << end.error_message();
  }
}

// In a step whose state file could not be written, the first status set becomes that failure's
// error, naming the file; a later status of the step is held back behind it, and an error set
// instead keeps its own code and names the file beside its words, once.
TEST_F(EngineStateTest, AStatusSetAfterAFailedStateWriteEndsInThatFailure) {
  namespace state_file = qorv::pipeline::state_file;
  const std::string named = "Cannot write 'next.json': no private data folder";
  {
    make_pipeline();
    state_file::failure_scope failures;
    EXPECT_FALSE(state_file::write(nullptr, "next.json", "{}"));
    EXPECT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_READY));
    Status end = pipeline->get_status();
    EXPECT_EQ(end.state(), Status::UPDATER_ERROR);
    EXPECT_EQ(end.error_code(), 700);
    EXPECT_EQ(end.error_message(), named);
    EXPECT_TRUE(pipeline->change_status(Status::UPDATER_ERROR, Status::NO_UPDATES));
    end = pipeline->get_status();
    EXPECT_EQ(end.state(), Status::UPDATER_ERROR) << "a later status of the step is held back";
    EXPECT_EQ(end.error_message(), named);
  }
  {
    make_pipeline();
    state_file::failure_scope failures;
    EXPECT_FALSE(state_file::write(nullptr, "next.json", "{}"));
    pipeline->set_error(601, "the download failed");
    const Status end = pipeline->get_status();
    EXPECT_EQ(end.error_code(), 601);
    EXPECT_EQ(end.error_message(), "the download failed (" + named + ")");
    pipeline->set_error(602, "the retry failed");
    EXPECT_EQ(pipeline->get_status().error_message(), "the retry failed") << "the file is named once";
  }
  EXPECT_TRUE(pipeline->change_status(Status::UPDATER_ERROR, Status::NO_UPDATES)) << "the step over, statuses go on";
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
}


// What a download reports is what the status shows, each field as given and told to the observer:
// the progress (its kind, share, rate and bytes) and a retry's countdown with the code it waits on.
TEST_F(EngineStateTest, ReportedProgressAndCountdownsAreShownAsGiven) {
  make_pipeline();
  const auto uncompress = qorv::pipeline::depot_sink::progress_uncompress;
  pipeline->set_progress(uncompress, 37.5f, 1024.0f, 3000, 8000);
  const Status shown = record.all().back();
  EXPECT_EQ(shown.progress().type(), uncompress);
  EXPECT_FLOAT_EQ(shown.progress().percent(), 37.5f);
  EXPECT_FLOAT_EQ(shown.progress().rate(), 1024.0f);
  EXPECT_EQ(shown.progress().download_size(), 3000u);
  EXPECT_EQ(shown.progress().expected_size(), 8000u);
  pipeline->set_retry_countdown(28, 17);
  const Status counting = pipeline->get_status();
  EXPECT_EQ(counting.error_code(), 28);
  EXPECT_EQ(counting.retry_countdown(), 17u);
  EXPECT_EQ(record.all().back().SerializeAsString(), counting.SerializeAsString());
  // The progress stays beside the countdown.
  EXPECT_EQ(counting.progress().download_size(), 3000u);
}

}  // namespace
