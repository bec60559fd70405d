#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "concurrent/impl/executor_pool.h"
#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/thread_support.h"
#include "test_helpers.h"
#include "utils/threading/thread_name.h"

namespace qorv::concurrent {
namespace {

using impl::ExecutorPool;
using impl::JobQueueImpl;
using test::Counter;
using test::Event;
using test::lambda;

ExecutorPool& pool(JobQueueImpl& queue) { return dynamic_cast<ExecutorPool&>(queue.executor()); }

// Occupies all `workers` threads of the queue at once and answers the full and the system names
// they carry: each worker names itself before it takes its first job.
std::set<std::pair<std::string, std::string>> workerNames(JobQueueImpl& queue, int workers) {
  std::latch together(workers);
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> names;
  Counter done;
  for (int i = 0; i < workers; ++i) {
    queue.enqueue(lambda([&](bool) {
      together.arrive_and_wait();
      {
        std::lock_guard lock(mutex);
        names.emplace(utils::threading::thread_name(), utils::threading::system_thread_name());
      }
      done.add();
    }));
  }
  done.waitFor(workers);
  return names;
}

TEST(ExecutorPoolTest, DefaultLimitsGiveTenWorkersWhenActivateReturns) {
  JobQueueImpl queue(StartupState::Activated, ExecutorBackend::Pool);
  EXPECT_EQ(pool(queue).aliveWorkers(), 10u);
  EXPECT_EQ(pool(queue).targetWorkers(), 10u);
}

TEST(ExecutorPoolTest, WorkersAreNamedAfterTheQueueAndRenamedWhenIdle) {
  JobQueueImpl queue(StartupState::Created, ExecutorBackend::Pool);
  queue.setName("background");
  queue.setLimit(LimitType::WorkerThreads, 8);
  queue.activate();
  queue.start();
  std::set<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 8; ++i) expected.emplace("background-" + std::to_string(i), "background-" + std::to_string(i));
  EXPECT_EQ(workerNames(queue, 8), expected);

  // A name longer than the system keeps: the full name stays with the thread, the system has 15 bytes.
  queue.setName("updater-sync-launchables");
  expected.clear();
  for (int i = 0; i < 8; ++i) expected.emplace("updater-sync-launchables-" + std::to_string(i), "updater-sync-la");
  EXPECT_EQ(workerNames(queue, 8), expected);
  const auto system = test::systemThreadNames();
  EXPECT_EQ(std::count(system.begin(), system.end(), "updater-sync-la"), 8);
}

TEST(ExecutorPoolTest, ALowerWorkerLimitTakesEffectAsWorkersFinishJobs) {
  JobQueueImpl queue(StartupState::Created, ExecutorBackend::Pool);
  queue.setName("shrink");
  queue.activate();
  queue.start();
  EXPECT_EQ(pool(queue).aliveWorkers(), 10u);
  queue.setLimit(LimitType::WorkerThreads, 4);
  // Surplus workers leave after their next job (or when a rename wakes them).
  for (int i = 0; i < 10; ++i) queue.enqueue(lambda([](bool) {}));
  queue.flush();
  EXPECT_EQ(pool(queue).aliveWorkers(), 4u);
  queue.setLimit(LimitType::WorkerThreads, 6);
  EXPECT_EQ(workerNames(queue, 6).size(), 6u) << "six jobs ran at the same time";
}

TEST(ExecutorPoolTest, StoppedPoolHoldsJobsUntilFlushedAndStaysStopped) {
  JobQueueImpl queue(StartupState::Activated, ExecutorBackend::Pool);
  Counter ran;
  for (int i = 0; i < 5; ++i) queue.enqueue(lambda([&](bool discarded) { ran.add(discarded ? 100 : 1); }));
  EXPECT_EQ(queue.executor().pendingJobs(), 5u);
  queue.flush();
  EXPECT_EQ(ran.value(), 5u);
  queue.enqueue(lambda([&](bool) { ran.add(); }));
  EXPECT_EQ(queue.executor().pendingJobs(), 1u) << "the flush left the pool stopped";
  EXPECT_FALSE(queue.isStarted());
}

TEST(ExecutorPoolTest, OneWorkerRunsJobsInEnqueueOrder) {
  JobQueueImpl queue(StartupState::Created, ExecutorBackend::Pool);
  queue.setLimit(LimitType::WorkerThreads, 1);
  queue.activate();
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) queue.enqueue(lambda([&order, i](bool) { order.push_back(i); }));
  queue.start();
  queue.flush();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// A single worker takes all waiting jobs at once and runs them without the pool's lock; whatever
// one of them does to the queue, every job still runs once, in order, and only as asked.
TEST(ExecutorPoolTest, OneWorkerBatchHonoursWhatItsJobsDoToTheQueue) {
  struct Case {
    const char* action;  // what job 3 of 10 does to its own queue
    std::vector<bool> discarded;
    bool startedAfter;
  };
  const std::vector<bool> none(10, false);
  std::vector<bool> rest = none;
  for (int i = 4; i < 10; ++i) rest[i] = true;
  const Case cases[] = {
      {"stop", none, false},
      {"flush", none, true},
      {"deactivate", rest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    JobQueueImpl queue(StartupState::Created, ExecutorBackend::Pool);
    queue.setLimit(LimitType::WorkerThreads, 1);
    queue.activate();
    std::mutex mutex;
    std::vector<std::pair<int, bool>> runs;
    Event third;
    const std::string action = c.action;
    for (int i = 0; i < 10; ++i) {
      queue.enqueue(lambda([&, i](bool discarded) {
        {
          std::lock_guard lock(mutex);
          runs.emplace_back(i, discarded);
        }
        if (i != 3) return;
        if (action == "stop") queue.stop();
        if (action == "flush") queue.flush();
        if (action == "deactivate") queue.deactivate();
        third.notify();
      }));
    }
    queue.start();
    third.wait();
    if (action == "stop") {
      EXPECT_EQ(queue.executor().pendingJobs(), 6u) << "the jobs after the stop wait";
      queue.flush();
    } else if (action == "flush") {
      queue.flush();
    }
    EXPECT_EQ(queue.isStarted(), c.startedAfter);
    std::lock_guard lock(mutex);
    ASSERT_EQ(runs.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(runs[i], std::make_pair(i, bool(c.discarded[i]))) << i;
    }
  }
}

class CountingObserver : public ThreadObserver {
 public:
  void threadStarted() override { started.add(); }
  void threadStopped() override { stopped.add(); }
  Counter started;
  Counter stopped;
};

TEST(ExecutorPoolTest, ObserverSeesEveryWorkerBeginAndEnd) {
  auto observer = std::make_shared<CountingObserver>();
  setThreadObserver(observer);
  {
    JobQueueImpl queue(StartupState::Created, ExecutorBackend::Pool);
    queue.setLimit(LimitType::WorkerThreads, 3);
    queue.activate();
    observer->started.waitFor(3);
    queue.deactivate();
  }
  // The queue is gone, so its threads are joined: each told the observer it ended.
  setThreadObserver({});
  EXPECT_EQ(observer->started.value(), 3u);
  EXPECT_EQ(observer->stopped.value(), 3u);
}

TEST(ExecutorAsyncTest, RunsAtMostTheLimitAtOnceInEnqueueOrder) {
  for (uint64_t limit : {1u, 2u}) {
    SCOPED_TRACE(limit);
    JobQueueImpl queue(StartupState::Created, ExecutorBackend::Async);
    queue.setName("asyncq");
    queue.setLimit(LimitType::WorkerThreads, limit);
    queue.activate();
    std::mutex mutex;
    int active = 0;
    int most = 0;
    std::vector<int> order;
    std::vector<std::string> names;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; ++i) {
      auto job = lambda(
          [&, i](bool discarded) {
            EXPECT_FALSE(discarded);
            {
              std::lock_guard lock(mutex);
              most = std::max(most, ++active);
              order.push_back(i);
              names.push_back(utils::threading::thread_name());
            }
            std::lock_guard lock(mutex);
            --active;
          },
          "job" + std::to_string(i));
      ids.push_back(job->id());
      queue.enqueue(std::move(job));
    }
    queue.start();
    queue.flush();
    EXPECT_LE(most, static_cast<int>(limit));
    EXPECT_EQ(order.size(), 5u);
    if (limit == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
      for (int i = 0; i < 5; ++i) EXPECT_EQ(names[i], "asyncq-" + std::to_string(ids[i]) + "-job" + std::to_string(i));
    }
    queue.stop();
  }
}

TEST(ExecutorAsyncTest, PumpThreadCarriesTheQueueName) {
  JobQueueImpl queue(StartupState::Created, ExecutorBackend::Async);
  queue.setName("pumped");
  queue.activate();
  queue.start();
  Event ran;
  queue.enqueue(lambda([&](bool) { ran.notify(); }));
  ran.wait();
  // The pump names itself before its first wait; a rename wakes it, and a flush waits for it to
  // be idle again, so by now the name is applied.
  queue.flush();
  const auto names = test::systemThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pumped-pump"), 1);
}

TEST(ExecutorAsyncTest, DeactivationRunsPendingJobsDiscardedBeforeItReturns) {
  JobQueueImpl queue(StartupState::Activated, ExecutorBackend::Async);
  queue.setLimit(LimitType::WorkerThreads, 2);
  Counter discardedRuns;
  for (int i = 0; i < 5; ++i) queue.enqueue(lambda([&](bool discarded) { discardedRuns.add(discarded ? 1 : 100); }));
  queue.deactivate();
  EXPECT_EQ(discardedRuns.value(), 5u);
}

}  // namespace
}  // namespace qorv::concurrent

#include <sys/resource.h>
#include <unistd.h>

namespace qorv::concurrent {
namespace {

// Caps the address space of this process at its current size plus `extra` bytes, so that thread
// stacks beyond that cannot be mapped.
void capAddressSpace(uint64_t extra) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + extra;
  rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
}

// In a child process: activates a ten-worker pool that has room for few or no thread stacks.
// Answers 1 when activate threw and left nothing counted, 2 when it went on with the workers it
// got, other values when the counts are wrong.
int activateUnderCap(uint64_t extra) {
  JobQueueImpl queue(StartupState::Created, ExecutorBackend::Pool);
  queue.setLimit(LimitType::WorkerThreads, 10);
  capAddressSpace(extra);
  int code = 0;
  try {
    queue.activate();
    const auto alive = pool(queue).aliveWorkers();
    code = alive >= 1 && alive < 10 && pool(queue).targetWorkers() == alive ? 2 : 3;
  } catch (const std::system_error&) {
    code = !queue.isActivated() && pool(queue).aliveWorkers() == 0 ? 1 : 4;
  }
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &unlimited);
  return code;
}

// Threads that cannot be created are never counted: activation reports the failure or goes on
// with the threads it got, and never waits for a thread that does not exist.
TEST(ExecutorPoolDeathTest, ThreadsThatCannotBeCreatedAreNotWaitedFor) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need address space of their own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    uint64_t extra;
    int exitCode;  // 1: activate threw, 2: activated with fewer workers
  };
  for (const Case& c : {Case{1 << 20, 1}, Case{20 << 20, 2}}) {
    EXPECT_EXIT(std::_Exit(activateUnderCap(c.extra)),
        ::testing::ExitedWithCode(c.exitCode), "");
  }
}

}  // namespace
}  // namespace qorv::concurrent
