// Download jobs on their own: state machine, retry rule and wait, progress, output.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "qorv_downloader/DownloadJob.h"
#include "filesystem/no_follow.h"
#include "test_support/command.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace qorv::downloader {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Turns a job's two callbacks into vectors, so a test can compare the whole sequence of reports at
// once. Both overrides take the mutex because the abort test polls progress from a second thread
// while the job is still waiting. The other tests drive the job from their own thread and read the
// vectors without it.
class RecordingJob : public DownloadJob {
 public:
  using DownloadJob::DownloadJob;
  void onProgress(std::uint32_t result, std::uint32_t ticksLeft) override {
    std::lock_guard lock(mutex);
    progress.emplace_back(result, ticksLeft);
  }
  void onDownloadCompleted(std::uint8_t result) override {
    std::lock_guard lock(mutex);
    completed.push_back(result);
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  std::vector<std::uint8_t> completed;
};

// A tick of 0 ms keeps the countdown reports of a retry wait but makes them cost no intended time,
// so tests can use real tick counts. A negative maxRetries lifts the limit.
DownloadJobSettings fast(std::vector<std::int32_t> delays = {5, 10, 20}, std::int32_t maxRetries = 3) {
  DownloadJobSettings s;
  s.retryDelays = std::move(delays);
  s.maxRetries = maxRetries;
  s.retryTickMs = 0;
  s.progressPeriodMs = 50;
  return s;
}

// Every one of the 16 pairs is checked, so a transition added by mistake fails as surely as a
// missing one. Read with the next test, the indices are Idle, Running, Aborting, Aborted. Aborted
// leads only to itself, which makes it final.
TEST(JobStateMachine, TransitionTable) {
  const int N = 4;
  // valid[from][to]
  const bool valid[N][N] = {{false, true, false, true},
                            {true, false, true, false},
                            {false, false, true, true},
                            {false, false, false, true}};
  for (int from = 0; from < N; ++from)
    for (int to = 0; to < N; ++to) EXPECT_EQ(JobStateMachine::isValidTransition(from, to), valid[from][to]) << from << "->" << to;
  // Numbers outside the table have to be refused, even when the other side is a valid state.
  EXPECT_FALSE(JobStateMachine::isValidTransition(7, 0));
  EXPECT_FALSE(JobStateMachine::isValidTransition(-1, 3));
}

TEST(JobStateMachine, OperationsNotifyOnlyRealChanges) {
  std::vector<int> seen;
  JobStateMachine m([&](std::int32_t s) { seen.push_back(s); });
  EXPECT_FALSE(m.finish() && m.state() != JobStateMachine::Idle);  // Idle -> Idle is refused
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(m.start());
  EXPECT_FALSE(m.start());  // already running
  EXPECT_TRUE(m.abort());
  EXPECT_TRUE(m.abort());   // Aborting stays, nobody notified
  EXPECT_TRUE(m.finish());  // Aborting -> Aborted
  EXPECT_FALSE(m.finish());
  // Aborted accepts another abort but no finish or start, so a caller may abort repeatedly without
  // checking the state first.
  EXPECT_TRUE(m.abort());
  EXPECT_FALSE(m.start());
  // Nine calls led to three notifications: refused calls and those that leave the state as it is
  // add nothing.
  EXPECT_EQ(seen, (std::vector<int>{JobStateMachine::Running, JobStateMachine::Aborting, JobStateMachine::Aborted}));

  // Built without a callback, the machine must still change state. From Idle an abort goes
  // straight to Aborted, without passing through Aborting.
  JobStateMachine idle;
  EXPECT_TRUE(idle.abort());
  EXPECT_EQ(idle.state(), JobStateMachine::Aborted);
}

TEST(DownloadJob, RetryRule) {
  RecordingJob job(fast());
  // These results end the job at the first failure: no retry has been used yet, and the code comes
  // back unchanged.
  for (std::uint8_t r : {5, 8, 9, 10, 11, 12, 13})
    EXPECT_EQ(job.retryStrategy(r), std::make_pair(false, r)) << int(r);
  // retryStrategy only decides; waitBeforeRetry is what uses up a retry. With a limit of 3 the
  // checks in the loop see 0, 1 and 2 retries used, and the one after it sees 3 and is refused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(job.retryStrategy(1), std::make_pair(true, std::uint8_t{1}));
    job.waitBeforeRetry(1);
  }
  EXPECT_EQ(job.retryStrategy(1), std::make_pair(false, std::uint8_t{RetryLimitReached}));
  // With the limit used up, even result 0 is answered with RetryLimitReached.
  EXPECT_EQ(job.retryStrategy(0), std::make_pair(false, std::uint8_t{RetryLimitReached}));

  RecordingJob unlimited(fast({0}, -1));
  for (int i = 0; i < 50; ++i) unlimited.waitBeforeRetry(3);
  EXPECT_EQ(unlimited.retryStrategy(3), std::make_pair(true, std::uint8_t{3}));
}

TEST(DownloadJob, RetryWaitCountsDownAndTheLastDelayRepeats) {
  RecordingJob job(fast({2, 0, 3}, -1));
  for (int i = 0; i < 4; ++i) job.waitBeforeRetry(6);
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // Each wait reports its result with the ticks left, counting down to 1, then closes with {0, 0},
  // where the result is cleared too. The number of earlier retries picks the delay, so the four
  // waits take 2, 0, 3 and 3 ticks.
  EXPECT_EQ(job.progress, (std::vector<P>{{6, 2}, {6, 1}, {0, 0},            // delay 2
                                          {0, 0},                            // delay 0: only the end
                                          {6, 3}, {6, 2}, {6, 1}, {0, 0},    // delay 3
                                          {6, 3}, {6, 2}, {6, 1}, {0, 0}}));  // the last repeats
  EXPECT_EQ(job.retryCount(), 4u);
}

TEST(DownloadJob, RetryWaitTakesItsTicksAndAnAbortEndsIt) {
  auto s = fast({3});
  // Three ticks of 30 ms give the 90 ms below. Only a lower bound is checked, since a busy machine
  // may take longer.
  s.retryTickMs = 30;
  RecordingJob job(s);
  auto begin = std::chrono::steady_clock::now();
  job.waitBeforeRetry(1);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 90ms);

  s.retryTickMs = 60000;  // a minute per tick: only the abort can end it
  RecordingJob waiting(s);
  // The abort comes before the wait begins, so the wait has to look at the state itself; one that
  // only listened for a later signal would last three minutes.
  ASSERT_TRUE(waiting.abort());  // Idle -> Aborted
  begin = std::chrono::steady_clock::now();
  waiting.waitBeforeRetry(1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);

  RecordingJob running(s);
  std::thread aborter([&] {
    // Waiting for the first report makes sure the abort lands during the wait and not before it.
    // The inner braces release the mutex before the sleep, so that onProgress can get in.
    for (;;) {
      {
        std::lock_guard lock(running.mutex);
        if (!running.progress.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    running.abort();
  });
  begin = std::chrono::steady_clock::now();
  running.waitBeforeRetry(1);
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // An aborted wait still closes with {0, 0} and still counts as a retry. The join above makes
  // reading without the mutex sound.
  EXPECT_EQ(running.progress.back(), std::make_pair(0u, 0u));
  EXPECT_EQ(running.retryCount(), 1u);
}

using P64 = std::pair<std::uint64_t, std::uint64_t>;

TEST(DownloadJob, Progress) {
  RecordingJob job(fast());
  // Starting from 9 shows that getProgress writes both values, even when there is nothing to
  // report.
  std::uint64_t done = 9, total = 9;
  job.getProgress(done, total);
  EXPECT_EQ(P64(done, total), P64(0, 0));
  job.setExpectedSize(5000);
  job.getProgress(done, total);
  EXPECT_EQ(P64(done, total), P64(0, 5000));
  job.updateProgress(700, 0);  // 0: the total is not known
  job.getProgress(done, total);
  EXPECT_EQ(P64(done, total), P64(700, 5000));
  // A total other than 0 replaces the expected size, even when it is smaller.
  job.updateProgress(800, 2000);
  job.getProgress(done, total);
  EXPECT_EQ(P64(done, total), P64(800, 2000));
}

TEST(DownloadJob, OutputGoesToFileOrMemoryAndEveryAttemptStartsAtZero) {
  qorv::test::TempDir dir;
  const auto file = (dir.path() / "out.bin").string();
  {
    RecordingJob job(fast());
    job.setFilePath(file);
    job.resetDataWritten();
    EXPECT_EQ(job.writeData("abcdef", 6), 6u);
    job.resetDataWritten();  // a new attempt truncates
    EXPECT_EQ(job.writeData("xy", 2), 2u);
    // The count restarts with the attempt: 2, not 8.
    EXPECT_EQ(job.getBytesWritten(), 2u);
  }
  // The owner's file stays when the job goes.
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "xy");

  RecordingJob memory(fast());
  memory.useMemoryBuffer();
  memory.setExpectedSize(4);  // the cap of a memory download
  memory.resetDataWritten();
  EXPECT_EQ(memory.writeData("abc", 3), 3u);
  // Three of the four bytes are taken, so only "d" fits. The short count is how the caller learns
  // that the rest was dropped.
  EXPECT_EQ(memory.writeData("def", 3), 1u);
  EXPECT_EQ(memory.getData(), "abcd");

  auto s = fast();
  // With no expected size set, memoryLimit alone is the cap.
  s.memoryLimit = 2;
  RecordingJob limited(s);
  limited.useMemoryBuffer();
  EXPECT_EQ(limited.writeData("abc", 3), 2u);
}

TEST(DownloadJob, OnlyItsOwnTemporaryFileIsRemoved) {
  std::string path;
  {
    RecordingJob job(fast());
    job.useTemporaryFile();
    path = job.getFilePath();
    EXPECT_NE(path.find('-'), std::string::npos);
    job.resetDataWritten();
    // Writing a byte gives the destructor a real file to remove.
    job.writeData("t", 1);
    job.useTemporaryFile();  // a path is kept once set
    EXPECT_EQ(job.getFilePath(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST(DownloadJob, AnUnwritableTargetAcceptsNoBytes) {
  RecordingJob job(fast());
  job.setFilePath("/nonexistent-folder/x/y.bin");
  job.resetDataWritten();
  // A target that can't be opened shows up as a short count from writeData, not as an exception
  // from resetDataWritten.
  EXPECT_EQ(job.writeData("abc", 3), 0u);
}

// A folder anyone may write in, as the system's temporary folder is (with its sticky bit) or as a
// folder below ProgramData may be (without).
std::filesystem::path shared_folder(const qorv::test::TempDir& dir, std::filesystem::perms sticky) {
  namespace fs = std::filesystem;
  const auto shared = dir.path() / "shared";
  fs::create_directory(shared);
  // Set in a second step because the umask can take bits away from a newly created folder, but not
  // from an explicit change of permissions.
  fs::permissions(shared, fs::perms::all | sticky);
  qorv::test::let_second_user_reach(dir.path(), shared);
  return shared;
}

TEST(DownloadJob, WhatAnotherUserPutsAtTheTargetIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  qorv::test::TempDir dir;
  const auto shared = shared_folder(dir, fs::perms::sticky_bit);
  const auto outside = dir.path() / "outside";
  qorv::test::write_file(outside.string(), "kept");
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              // The link would lead a plain open to the outside file; the FIFO would block a plain
              // open for writing until a reader came.
              const bool planted = symlink(outside.c_str(), (shared / "link.bin").c_str()) == 0 &&
                                   mkfifo((shared / "fifo.bin").c_str(), 0666) == 0;
              return planted ? 0 : 1;
            }),
            0);
  for (const char* name : {"link.bin", "fifo.bin"}) {
    SCOPED_TRACE(name);
    {
      RecordingJob job(fast());
      job.setFilePath((shared / name).string());
      job.resetDataWritten();
      EXPECT_EQ(job.writeData("payload", 7), 7u);
    }
    // symlink_status doesn't follow links, so a link to a regular file would fail here. The
    // planted entry must have been replaced by a file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / name)));
    EXPECT_EQ(qorv::test::read_file((shared / name).string()), "payload");
  }
  EXPECT_EQ(qorv::test::read_file(outside.string()), "kept");
}

TEST(DownloadJob, AFolderHandedOverIsWrittenWhereverItsPathLeadsLater) {
  namespace fs = std::filesystem;
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  qorv::test::TempDir dir;
  // Without the sticky bit the second user may rename a folder that belongs to someone else, which
  // the swap below depends on.
  const auto shared = shared_folder(dir, fs::perms::none);
  const auto own = shared / "own";
  const auto outside = dir.path() / "outside";
  fs::create_directory(own);
  fs::create_directory(outside);
  std::error_code ec;
  // The handle is opened before the swap and stays tied to the folder itself, whatever its path
  // names later.
  auto folder = std::make_shared<const qorv::filesystem::folder_handle>(
      qorv::filesystem::open_folder_no_follow(own.string(), ec));
  ASSERT_TRUE(*folder) << ec.message();
  {
    RecordingJob job(fast());
    job.setFileIn(folder, own.string(), "depot.bin");
    // The folder's path now leads elsewhere: the job's folder is the one it was handed.
    ASSERT_EQ(qorv::test::run_as_second_user([&] {
                const auto moved = shared / "own.moved";
                // From here on own.moved is the folder that was handed over, and own is a link to
                // outside.
                return rename(own.c_str(), moved.c_str()) == 0 && symlink(outside.c_str(), own.c_str()) == 0 ? 0 : 1;
              }),
              0);
    job.resetDataWritten();
    EXPECT_EQ(job.writeData("payload", 7), 7u);
    EXPECT_EQ(qorv::test::read_file((shared / "own.moved" / "depot.bin").string()), "payload");
  }
  // The job's own file goes with it, from the same folder.
  EXPECT_FALSE(fs::exists(shared / "own.moved" / "depot.bin"));
  // Neither the write nor the removal went by the path, or a file would have turned up here.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace qorv::downloader
