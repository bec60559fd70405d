#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "concurrent/dp_queue.h"
#include "concurrent/impl/executor_pool.h"
#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/thread_support.h"
#include "test_helpers.h"

namespace qorv::concurrent {
namespace {

using test::Counter;
using test::Event;

// Records each call as (tag, discarded).
struct CallLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> calls;
  Counter count;
  std::function<void(bool)> recorder(std::string tag) {
    return [this, tag](bool discarded) {
      {
        std::lock_guard lock(mutex);
        calls.emplace_back(tag, discarded);
      }
      count.add();
    };
  }
  std::vector<std::pair<std::string, bool>> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

uint64_t workersOf(DpQueue& queue) {
  return dynamic_cast<impl::ExecutorPool&>(queue.jobQueue().executor()).targetWorkers();
}

TEST(DpQueueTest, WorkerCountIsClampedAndTheLimitChecked) {
  struct Case {
    uint64_t workers;
    uint64_t expected;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{8, 8}, Case{9, 8}, Case{20, 8}}) {
    auto queue = std::make_shared<DpQueue>("clamp", c.workers, 10);
    EXPECT_EQ(workersOf(*queue), c.expected) << c.workers;
    EXPECT_EQ(queue->jobQueue().limit(LimitType::EnqueuedJobs), 10u);
    EXPECT_TRUE(queue->jobQueue().isStarted());
  }
  try {
    DpQueue refused("clamp", 4, 0);
    ADD_FAILURE() << "a limit of 0 was accepted";
  } catch (const ConcurrentException& e) {
    EXPECT_STREQ(e.what(), "Invoked 'setLimit()' with unknown limit type or limit out of range!");
  }
}

TEST(DpQueueTest, AsyncRunsTheFunctionNotDiscarded) {
  auto queue = std::make_shared<DpQueue>("plain", 2, 100);
  CallLog log;
  EXPECT_TRUE(queue->async(log.recorder("a")));
  EXPECT_TRUE(dpAsync(queue, log.recorder("b")));
  queue->wait();
  auto calls = log.snapshot();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
}

TEST(BackgroundQueue, MissingQueueRefusesAndLogs) {
  test::ScopedCapture capture;
  bool called = false;
  EXPECT_FALSE(dpAsync([&](bool) { called = true; }));
  EXPECT_FALSE(dpAsync(std::shared_ptr<DpQueue>(), [&](bool) { called = true; }));
  dpShutdown(true);
  dpInit();
  dpShutdown(false);
  EXPECT_FALSE(dpAsync([&](bool) { called = true; }));
  EXPECT_FALSE(called);
  const auto lines = capture.sink->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR  : dpAsync: enqueue job failed due to missing queue."), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR  : dpShutdown : No background queue to reset."), 1);
}

TEST(BackgroundQueue, InitTwiceKeepsTheFirstQueue) {
  dpInit();
  auto first = dpBackgroundQueue();
  dpInit();
  EXPECT_EQ(dpBackgroundQueue(), first);
  EXPECT_EQ(workersOf(*first), 8u);
  EXPECT_EQ(first->jobQueue().limit(LimitType::EnqueuedJobs), 100000u);
  first.reset();
  dpShutdown(true);
  EXPECT_EQ(dpBackgroundQueue(), nullptr);
  dpInit();
  EXPECT_NE(dpBackgroundQueue(), nullptr) << "dpInit after dpShutdown makes a new queue";
  dpShutdown(true);
}

// The one real-time test of the delays: due times are kept and the timer is re-armed after each
// expiry for the next one. One worker: with more, two jobs that fall due together on a loaded
// machine may run side by side and record in either order. Each delay counts from its own post,
// so a posting thread held up on a loaded machine moves the due times: the test bounds each due
// time by clock readings around its post and checks the order of two jobs only where those bounds
// decide it (unless the poster is held up for 100 ms, they always do).
TEST(DelayedJobs, RunInDueOrderAndNotBeforeTheirTime) {
  using Clock = std::chrono::steady_clock;
  auto queue = std::make_shared<DpQueue>("delays", 1, 100);
  struct Posted {
    int delay;
    Clock::time_point earliest, latest;  // the due time lies between
  };
  std::vector<Posted> posted;
  std::mutex mutex;
  std::vector<std::pair<size_t, Clock::time_point>> runs;  // (index in posted, when it ran)
  for (int delay : {300, 100, 200}) {
    const size_t index = posted.size();
    const auto before = Clock::now();
    queue->asyncAfter(delay, [&, index](bool discarded) {
      EXPECT_FALSE(discarded);
      std::lock_guard lock(mutex);
      runs.emplace_back(index, Clock::now());
    });
    const auto after = Clock::now();
    posted.push_back({delay, before + std::chrono::milliseconds(delay), after + std::chrono::milliseconds(delay)});
  }
  queue->wait();
  ASSERT_EQ(runs.size(), 3u);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Posted& job = posted[runs[i].first];
    EXPECT_GE(runs[i].second, job.earliest) << "the job of " << job.delay << " ms ran early";
    for (size_t j = i + 1; j < runs.size(); ++j) {
      const Posted& later = posted[runs[j].first];
      if (later.latest < job.earliest) {
        ADD_FAILURE() << "the job of " << later.delay << " ms was due first but ran after the one of " << job.delay;
      }
    }
  }
}

TEST(DelayedJobs, NamesAndImmediateDelays) {
  auto queue = std::make_shared<DpQueue>("names", 2, 100);
  CallLog log;
  EXPECT_EQ(queue->asyncAfter(0, log.recorder("zero"), "named"), "named");
  const std::string generated = queue->asyncAfter(-5, log.recorder("negative"));
  ASSERT_GE(generated.size(), 3u);
  EXPECT_EQ(generated.front(), '?');
  EXPECT_EQ(generated.back(), '?');
  log.count.waitFor(2);
  for (const auto& call : log.snapshot()) EXPECT_FALSE(call.second) << call.first;
}

TEST(DelayedJobs, AnEarlierJobReArmsTheTimerAndDestructionDiscardsTheRest) {
  auto queue = std::make_shared<DpQueue>("rearm", 2, 100);
  CallLog log;
  queue->asyncAfter(3600000, log.recorder("hour-b"));
  queue->asyncAfter(3500000, log.recorder("hour-a"));
  queue->asyncAfter(5, log.recorder("soon"));
  log.count.waitFor(1);
  EXPECT_EQ(log.snapshot(), (std::vector<std::pair<std::string, bool>>{{"soon", false}}));
  // The timer's thread may still hold the queue for a moment; whoever lets go last destroys it.
  queue.reset();
  log.count.waitFor(3);
  EXPECT_EQ(log.snapshot(), (std::vector<std::pair<std::string, bool>>{
                                {"soon", false}, {"hour-a", true}, {"hour-b", true}}))
      << "pending delayed jobs are discarded at destruction, earliest first";
}

TEST(DelayedJobs, PendingDelayedJobsHoldSlotsOfTheLimit) {
  test::ScopedCapture capture;
  auto queue = std::make_shared<DpQueue>("limited", 1, 2);
  CallLog log;
  Event release;
  Event longStarted;
  ASSERT_FALSE(queue->asyncAfter(3600000, log.recorder("hour")).empty());
  ASSERT_FALSE(queue->asyncAfter(5, [&](bool) {
    longStarted.notify();
    release.wait();
  }).empty());
  // Both slots are held until the short one is due and has started (see FullQueueRefusesBothKindsOfPost);
  // a running job no longer counts.
  longStarted.wait();
  EXPECT_TRUE(queue->async(log.recorder("after")));
  EXPECT_TRUE(queue->asyncAfter(3600000, log.recorder("refused-delayed")).empty()) << "one job waits, one is delayed";
  release.notify();
  log.count.waitFor(1);
  queue.reset();
  log.count.waitFor(2);
  EXPECT_EQ(log.snapshot(), (std::vector<std::pair<std::string, bool>>{{"after", false}, {"hour", true}}));
  EXPECT_TRUE(capture.sink->contains(
      "ERROR  : DpQueueImpl: asyncAfter function enqueue failed (Number of enqueuedJobs exceeded its limit - Failed to "
      "reserve a slot for delay job.)"));
}

TEST(DelayedJobs, FullQueueRefusesBothKindsOfPost) {
  test::ScopedCapture capture;
  auto queue = std::make_shared<DpQueue>("full", 1, 2);
  CallLog log;
  queue->asyncAfter(3600000, log.recorder("a"));
  queue->asyncAfter(3600000, log.recorder("b"));
  EXPECT_FALSE(queue->async(log.recorder("refused")));
  EXPECT_TRUE(queue->asyncAfter(1, log.recorder("refused")).empty());
  queue.reset();
  log.count.waitFor(2);
  EXPECT_EQ(log.snapshot(), (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
  EXPECT_TRUE(capture.sink->contains(
      "ERROR  : DpQueueImpl: async function enqueue failed (Failed to enqueue job, as enqueuedJobs list exceeded its limit.)"));
}

// A due job that its queue refuses (the queue was deactivated under it) is told it is discarded;
// the refusal never reaches the timer's thread.
TEST(DelayedJobs, RefusalOnTheTimerThreadDiscardsTheJob) {
  test::ScopedCapture capture;
  auto queue = std::make_shared<DpQueue>("refusing", 1, 10);
  queue->jobQueue().deactivate();
  CallLog log;
  EXPECT_FALSE(queue->asyncAfter(0, log.recorder("due")).empty());
  log.count.waitFor(1);
  EXPECT_EQ(log.snapshot(), (std::vector<std::pair<std::string, bool>>{{"due", true}}));
  EXPECT_EQ(queue->jobQueue().reservedDelayedJobs(), 0u);
  EXPECT_TRUE(capture.sink->contains("could not be enqueued"));
}

TEST(BackgroundQueue, ShutdownWithWaitRunsDueWorkNormally) {
  dpInit();
  CallLog log;
  ASSERT_FALSE(dpBackgroundQueue()->asyncAfter(500, log.recorder("delayed")).empty());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(dpAsync(log.recorder("now")));
  dpShutdown(true);
  const auto calls = log.snapshot();
  EXPECT_EQ(calls.size(), 21u);
  for (const auto& call : calls) EXPECT_FALSE(call.second) << call.first;
  EXPECT_EQ(calls.back(), std::make_pair(std::string("delayed"), false));
}

TEST(BackgroundQueue, ShutdownWithoutWaitDiscardsPendingDelayedWork) {
  dpInit();
  CallLog log;
  ASSERT_FALSE(dpBackgroundQueue()->asyncAfter(3600000, log.recorder("delayed")).empty());
  dpShutdown(false);
  EXPECT_EQ(log.snapshot(), (std::vector<std::pair<std::string, bool>>{{"delayed", true}}));
}

// Jobs running while the shutdown drains the queue may still use the registry and post delayed
// work to the same queue; the drain must not wait for itself. The delayed job is due at once, so
// that the timer's thread is often handing it out just as the shutdown lets go of the queue.
TEST(BackgroundQueue, JobsMayPostWhileTheShutdownDrains) {
  dpInit();
  CallLog log;
  Event running;
  Event proceed;
  ASSERT_TRUE(dpAsync([&](bool) {
    running.notify();
    proceed.wait();
    auto queue = dpBackgroundQueue();
    if (queue) queue->asyncAfter(0, log.recorder("late-delayed"));
    dpAsync(log.recorder("late"));
  }));
  running.wait();
  std::thread shutdown([] { dpShutdown(true); });
  proceed.notify();
  shutdown.join();
  // Whatever the job posted either ran or was told it was discarded, exactly once, before the
  // shutdown returned.
  auto calls = log.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls[0].first, "late");
  EXPECT_EQ(calls[1].first, "late-delayed");
  EXPECT_EQ(dpBackgroundQueue(), nullptr);
}

}  // namespace
}  // namespace qorv::concurrent

namespace qorv::concurrent {
namespace {

// A process that ends without dpShutdown releases the background queue among its statics; the
// queue's threads must not outlive what they use.
TEST(BackgroundQueueDeathTest, ExitWithoutShutdownEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dpInit();
        dpBackgroundQueue()->asyncAfter(3600000, [](bool) {});
        for (int i = 0; i < 100; ++i) dpAsync([](bool) {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Blocks the crypto library holds, counted through its allocator hooks.
std::atomic<long> cryptoBlocks{0};
void* countedMalloc(size_t size, const char*, int) {
  void* p = std::malloc(size);
  if (p != nullptr) ++cryptoBlocks;
  return p;
}
void countedFree(void* p, const char*, int) {
  if (p == nullptr) return;
  --cryptoBlocks;
  std::free(p);
}
void* countedRealloc(void* p, size_t size, const char*, int) {
  if (p == nullptr) return countedMalloc(size, nullptr, 0);
  if (size == 0) {
    countedFree(p, nullptr, 0);
    return nullptr;
  }
  return std::realloc(p, size);
}

// Jobs on every worker make crypto calls, which leave state of each thread's own behind, and the
// process ends with the queue still there: the workers end before the library's exit handler, so
// every block the library took is given back.
TEST(BackgroundQueueDeathTest, ExitWithoutShutdownLeavesNoThreadsCryptoState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) {
          std::fputs("the crypto library allocated before the test\n", stderr);
          std::_Exit(2);
        }
        // Registered first, so it runs last.
        std::atexit([] { std::fprintf(stderr, "crypto blocks held: %ld\n", cryptoBlocks.load()); });
        dpInit();
        constexpr int kWorkers = 8;
        Counter started;
        Counter finished;
        for (int i = 0; i < kWorkers; ++i)
          dpAsync([&](bool) {
            // Each job holds its worker until all have started: one job a worker.
            started.add();
            started.waitFor(kWorkers);
            unsigned char bytes[16];
            (void)RAND_bytes(bytes, sizeof bytes);
            ERR_clear_error();
            finished.add();
          });
        finished.waitFor(kWorkers);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "crypto blocks held: 0\n");
}

}  // namespace
}  // namespace qorv::concurrent
