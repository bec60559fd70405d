// Download groups and the pipeline download job: queues, tables, counters and hooks, over a
// downloader that only records and jobs that the test completes itself.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "test_support/pipeline/download_test_support.h"
#include "pipeline/download/download_group.h"

namespace {

using namespace qorv::pipeline;
using qorv::pipeline_test::FakeSink;
using qorv::pipeline_test::RecordingDownloader;

// Records the hooks a group calls. The last test completes jobs from eight threads, so the lists
// are guarded by the mutex and the progress count is atomic.
class HookGroup : public download_group {
 public:
  using download_group::download_group;
  void on_download_progress() override { ++progress; }
  void on_downloads_finished() override {
    std::lock_guard lock(mutex);
    hooks.push_back("finished");
  }
  void on_all_jobs_done() override {
    std::lock_guard lock(mutex);
    hooks.push_back("all_done");
  }
  void on_job_retry_countdown(std::int32_t code, std::uint32_t seconds) override {
    std::lock_guard lock(mutex);
    countdowns.emplace_back(code, seconds);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return hooks;
  }
  std::mutex mutex;
  std::vector<std::string> hooks;
  std::vector<std::pair<std::int32_t, std::uint32_t>> countdowns;
  std::atomic<int> progress{0};
};

// A job without a transfer of its own: the test calls its progress and completion methods
// directly, and the fields show which hooks the group and the base class ran.
class TestJob : public pipeline_download_job {
 public:
  TestJob(const std::shared_ptr<download_sink>& context, std::string name, bool uncompress = false)
      : pipeline_download_job(context, document_settings()), name(std::move(name)), uncompress(uncompress) {
    // `this->` is needed: the parameter of the same name has already been moved into the member,
    // so a plain `name` would read the emptied string.
    setUrl("https://127.0.0.1/" + this->name);
  }
  void on_download_complete(std::uint8_t result) override {
    // Stored before the possible throw, so the result is kept even when the hook fails.
    // needs_uncompress() reads it and says yes for 200 alone.
    completed_with = result;
    if (throw_in_complete)
      throw std::runtime_error("type must be number, but is string");
  }
  bool needs_uncompress() override { return uncompress && completed_with == 200; }
  void start_uncompress() override { ++uncompress_started; }
  void get_uncompress_progress(std::uint64_t& done, std::uint64_t& total) override {
    done = uncompressed;
    total = uncompressed;
  }
  void finish_uncompress() { notify_uncompress_finished(); }

  std::string name;
  bool uncompress;
  bool throw_in_complete = false;
  // -1 means not completed yet, a value that no std::uint8_t result can produce.
  std::atomic<int> completed_with{-1};
  std::atomic<int> uncompress_started{0};
  std::uint64_t uncompressed = 0;
};

// The group is built from the downloader, so the declaration order of these members matters.
class DownloadGroupTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSink> pipeline = std::make_shared<FakeSink>();
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::shared_ptr<HookGroup> group = std::make_shared<HookGroup>(downloader);

  std::shared_ptr<TestJob> job(const std::string& name, bool uncompress = false) {
    return std::make_shared<TestJob>(pipeline, name, uncompress);
  }
};

TEST_F(DownloadGroupTest, NullDownloaderIsRefused) {
  try {
    HookGroup g(nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Null downloader !");
  }
}

TEST_F(DownloadGroupTest, FileJobsReachTheDownloaderBeforeMemoryJobs) {
  group->start_jobs();
  EXPECT_TRUE(downloader->taken().empty());

  // Added as file, memory, file and expected as f1, f2, m1: the file queue is emptied first, and
  // each queue keeps its own order.
  auto f1 = job("f1"), m1 = job("m1"), f2 = job("f2");
  group->add_file_job(f1);
  group->add_memory_job(m1);
  group->add_file_job(f2);
  EXPECT_TRUE(downloader->taken().empty()) << "adding starts nothing";
  EXPECT_EQ(f1->get_group(), group);
  group->start_jobs();
  const auto taken = downloader->taken();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], std::make_pair(std::string("file"), std::shared_ptr<qorv::downloader::DownloadJob>(f1)));
  EXPECT_EQ(taken[1].second, f2);
  EXPECT_EQ(taken[2], std::make_pair(std::string("memory"), std::shared_ptr<qorv::downloader::DownloadJob>(m1)));
  EXPECT_EQ(group->running_count(), 3u);
  EXPECT_EQ(group->queued_count(), 0u);
}

TEST_F(DownloadGroupTest, FailedJobIsCountedAndEndsTheGroup) {
  auto j = job("a", true);
  group->add_file_job(j);
  group->start_jobs();
  // 700 of 1000 bytes arrive before the failure. The group's total then drops from 1000 to 700, so
  // a failed job does not hold the overall progress below complete.
  j->updateProgress(700, 1000);
  j->onDownloadCompleted(qorv::downloader::NotFound);
  std::uint64_t done = 0, total = 0;
  group->downloaded_counters(done, total);
  EXPECT_EQ(done, 700u);
  EXPECT_EQ(total, 700u) << "finished work counts as complete";
  EXPECT_EQ(group->uncompressing_count(), 0u) << "a failure is never uncompressed";
  EXPECT_EQ(j->uncompress_started, 0);
  EXPECT_EQ(group->seen(), (std::vector<std::string>{"finished", "all_done"}));
}

TEST_F(DownloadGroupTest, UncompressingJobHoldsBackAllDone) {
  auto j = job("a", true);
  auto other = job("b");
  group->add_file_job(j);
  group->add_memory_job(other);
  group->start_jobs();
  other->onDownloadCompleted(200);
  EXPECT_TRUE(group->seen().empty());
  // The last running job ends here, which brings "finished". It still has to uncompress, so
  // "all_done" waits for finish_uncompress().
  j->onDownloadCompleted(200);
  EXPECT_EQ(j->uncompress_started, 1);
  EXPECT_EQ(other->uncompress_started, 1) << "start_uncompress is called for every success";
  EXPECT_EQ(group->seen(), std::vector<std::string>{"finished"});
  EXPECT_EQ(group->uncompressing_count(), 1u);
  j->uncompressed = 4096;
  j->finish_uncompress();
  EXPECT_EQ(group->seen(), (std::vector<std::string>{"finished", "all_done"}));
  std::uint64_t done = 0, total = 0;
  group->uncompressed_counters(done, total);
  EXPECT_EQ(done, 4096u);
  j->finish_uncompress();
  EXPECT_EQ(group->seen().size(), 2u) << "a second finish finds no entry";
}

TEST_F(DownloadGroupTest, CancelForgetsRunningJobsAndKeepsQueuedOnes) {
  auto running = job("running");
  group->add_file_job(running);
  group->start_jobs();
  auto queued = job("queued");
  group->add_memory_job(queued);
  group->cancel();
  EXPECT_EQ(running->state(), qorv::downloader::JobStateMachine::Aborted) << "the running job is aborted";
  // Late calls from a job that was cancelled: the group no longer knows it, so they change no
  // counter and run no hook.
  running->updateProgress(10, 10);
  running->onDownloadCompleted(qorv::downloader::Cancelled);
  EXPECT_TRUE(group->seen().empty());
  std::uint64_t done = 0, total = 0;
  group->downloaded_counters(done, total);
  EXPECT_EQ(done, 0u);
  group->start_jobs();
  EXPECT_EQ(downloader->taken().back().second, queued);
}

TEST_F(DownloadGroupTest, ResetZeroesTheCounters) {
  auto j = job("a");
  group->add_file_job(j);
  group->start_jobs();
  j->updateProgress(5, 5);
  j->onDownloadCompleted(200);
  group->reset();
  // Starting from 1 shows that the call really writes zeros and does not just leave the variables
  // alone.
  std::uint64_t done = 1, total = 1;
  group->downloaded_counters(done, total);
  EXPECT_EQ(done + total, 0u);
}

TEST_F(DownloadGroupTest, RetryCountdownReachesTheGroupAndATickClearsIt) {
  auto j = job("a");
  group->add_file_job(j);
  group->start_jobs();
  // The counter is unsigned, but the loop stops when it reaches 0 and so never steps below it. It
  // sends 5 down to 1, and the (0, 0) after it ends the countdown.
  for (std::uint32_t left = 5; left >= 1; --left) j->onProgress(3, left);
  j->onProgress(0, 0);
  EXPECT_EQ(group->countdowns, (std::vector<std::pair<std::int32_t, std::uint32_t>>{
                                   {3, 5}, {3, 4}, {3, 3}, {3, 2}, {3, 1}, {0, 0}}));
  j->onProgress(3, 2);
  j->onDownloadEnded();
  EXPECT_EQ(group->progress, 1);
}

TEST_F(DownloadGroupTest, ReleasedGroupOnlyRunsTheJobsOwnHook) {
  auto j = job("a", true);
  group->add_file_job(j);
  group->start_jobs();
  // This is shared_ptr's reset(), not the group's own reset() tested above. It drops the fixture's
  // reference, and get_group() returning null below shows that the job does not keep its group
  // alive.
  group.reset();
  j->onDownloadCompleted(200);
  EXPECT_EQ(j->completed_with, 200);
  EXPECT_EQ(j->get_group(), nullptr);
}

TEST_F(DownloadGroupTest, ThrowingCompletionHookStillEndsTheJobInItsGroup) {
  auto j = job("a");
  j->throw_in_complete = true;
  group->add_memory_job(j);
  group->start_jobs();
  j->onDownloadCompleted(200);
  // The exception must not skip the bookkeeping after the hook. A job left in the running table
  // would keep both "finished" and "all_done" from coming.
  EXPECT_EQ(group->running_count(), 0u);
  EXPECT_EQ(group->seen(), (std::vector<std::string>{"finished", "all_done"}));
}

TEST_F(DownloadGroupTest, ManyJobsCompletingAtOnceEndTheGroupOnce) {
  constexpr int kJobs = 64;
  std::vector<std::shared_ptr<TestJob>> jobs;
  // Half of the 64 jobs go to each queue, and 22 of them (every third, from 0 to 63) also
  // uncompress, so both kinds of ending meet in the race.
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(job("j" + std::to_string(i), i % 3 == 0));
    if (i % 2)
      group->add_file_job(jobs.back());
    else
      group->add_memory_job(jobs.back());
    jobs.back()->updateProgress(100, 100);
  }
  group->start_jobs();
  // Holds the eight threads until all have arrived, so that their completions overlap as much as
  // possible.
  std::barrier sync(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      // Thread t takes jobs t, t + 8, t + 16 and so on, eight each, so no job is completed by two
      // threads.
      for (int i = t; i < kJobs; i += 8) {
        jobs[i]->onDownloadEnded();
        jobs[i]->onDownloadCompleted(200);
        // Has to follow onDownloadCompleted(), which enters the job among the uncompressing ones.
        // A finish without an entry would have no effect, and "all_done" would not come.
        if (jobs[i]->uncompress)
          jobs[i]->finish_uncompress();
      }
    });
  for (auto& t : threads) t.join();
  const auto seen = group->seen();
  // Exactly one thread may see the last job leave, however the completions interleave. Two would
  // repeat a hook, and none would leave the group waiting.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "finished"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "all_done"), 1);
  std::uint64_t done = 0, total = 0;
  group->downloaded_counters(done, total);
  EXPECT_EQ(done, 100u * kJobs);
}

}  // namespace
