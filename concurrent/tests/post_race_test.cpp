// Posts that take no lock of the queue, racing what closes the queue to them: deactivation, flushes,
// the waiting-job limit and delayed-job reservations.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/job_queue.h"
#include "test_helpers.h"

namespace qorv::concurrent {
namespace {

using impl::JobQueueImpl;
using test::Counter;
using test::Event;
using test::refusal;

constexpr const char* kNotActivated = "Not allowed to `enqueue()` on a JobQueue that is not activated.";
constexpr const char* kFull = "Failed to enqueue job, as enqueuedJobs list exceeded its limit.";

std::unique_ptr<Job> racingJob(std::function<void(bool)> function) {
  return test::lambda(std::move(function), "race");
}

std::unique_ptr<JobQueueImpl> startedQueue(uint64_t workers) {
  auto queue = std::make_unique<JobQueueImpl>(StartupState::Created, ExecutorBackend::Pool);
  queue->setLimit(LimitType::WorkerThreads, workers);
  queue->activate();
  queue->start();
  return queue;
}

// Posters post without pause while the queue is deactivated under them. Every accepted job is
// called exactly once before deactivate() returns (run, or told it is discarded), none after; a
// post begun after that return is refused as not activated, and every refusal says so (or that the
// queue is full).
TEST(PostRace, PostsRacingDeactivateAreRunOrRefusedNeverLost) {
  constexpr int kPosters = 4;
  test::ScopedCapture quiet;  // every refusal writes a debug line
  for (uint64_t workers : {1u, 8u}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << workers << " workers, round " << round);
      auto queue = startedQueue(workers);
      std::atomic<uint64_t> accepted{0};
      std::atomic<uint64_t> called{0};
      std::atomic<uint64_t> late{0};
      std::atomic<uint64_t> acceptedAfterReturn{0};
      std::atomic<uint64_t> otherRefusals{0};
      std::atomic<bool> returned{false};
      Counter posted;
      std::vector<std::thread> posters;
      for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&] {
          for (;;) {
            const bool after = returned.load();
            const auto error = refusal([&] {
              queue->enqueue(racingJob([&](bool) {
                if (returned.load()) late.fetch_add(1);
                called.fetch_add(1);
              }));
            });
            if (!error) {
              accepted.fetch_add(1);
              if (after) acceptedAfterReturn.fetch_add(1);
            } else if (*error != kNotActivated && *error != kFull) {
              // Full is fair too: on few cores the posters outrun the workers to the limit.
              otherRefusals.fetch_add(1);
            }
            posted.add();
            if (after) return;
          }
        });
      }
      posted.waitFor(200 + round * 50);
      queue->deactivate();
      const uint64_t calledAtReturn = called.load();
      returned = true;
      for (auto& poster : posters) poster.join();
      EXPECT_EQ(calledAtReturn, accepted.load()) << "accepted jobs lost, or called after deactivate returned";
      EXPECT_EQ(called.load(), accepted.load());
      EXPECT_EQ(late.load(), 0u);
      EXPECT_EQ(acceptedAfterReturn.load(), 0u);
      EXPECT_EQ(otherRefusals.load(), 0u);
    }
  }
}

// Posters race repeated flushes: nothing is discarded or lost, each job runs once, and with one
// worker every poster's jobs run in the order it posted them.
TEST(PostRace, PostsRacingFlushesRunOnceInOrder) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 5000;
  for (uint64_t workers : {1u, 8u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    auto queue = startedQueue(workers);
    std::mutex mutex;
    std::vector<int> lastSeen(kPosters, -1);
    std::atomic<uint64_t> outOfOrder{0};
    std::atomic<uint64_t> discarded{0};
    Counter ran;
    std::atomic<bool> posting{true};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          queue->enqueue(racingJob([&, p, i](bool wasDiscarded) {
            if (wasDiscarded) discarded.fetch_add(1);
            {
              std::lock_guard lock(mutex);
              if (i <= lastSeen[p]) outOfOrder.fetch_add(1);
              lastSeen[p] = i;
            }
            ran.add();
          }));
        }
      });
    }
    std::thread flusher([&] {
      while (posting.load()) queue->drain();
    });
    for (auto& poster : posters) poster.join();
    posting = false;
    flusher.join();
    queue->flush();
    EXPECT_EQ(ran.value(), uint64_t{kPosters * kPerPoster});
    EXPECT_EQ(discarded.load(), 0u);
    if (workers == 1) {
      EXPECT_EQ(outOfOrder.load(), 0u);
    }
  }
}

// Many posters at once against a small waiting-job limit on a stopped queue, with delayed-job
// reservations taken at the same time: posts and reservations together fill the limit exactly,
// and every post beyond it is refused with the limit text.
TEST(PostRace, RacingPostsAndReservationsFillTheLimitExactly) {
  constexpr uint64_t kLimit = 300;
  constexpr int kPosters = 6;
  constexpr int kAttempts = 200;
  test::ScopedCapture quiet;  // every refusal writes a debug line
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    JobQueueImpl queue(StartupState::Activated, ExecutorBackend::Pool);
    queue.setLimit(LimitType::EnqueuedJobs, kLimit);
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> reserved{0};
    std::atomic<uint64_t> otherRefusals{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAttempts; ++i) {
          const auto error = refusal([&] { queue.enqueue(racingJob([](bool) {})); });
          if (!error) {
            accepted.fetch_add(1);
          } else if (*error != kFull) {
            otherRefusals.fetch_add(1);
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kAttempts; ++i) {
        if (!refusal([&] { queue.reserveDelayedJob(); })) reserved.fetch_add(1);
      }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load() + reserved.load(), kLimit);
    EXPECT_EQ(otherRefusals.load(), 0u);
    EXPECT_EQ(queue.executor().pendingJobs(), accepted.load());
    // A released slot takes one post more, and no more than one.
    if (reserved.load() > 0) {
      queue.releaseDelayedJob();
      EXPECT_EQ(refusal([&] { queue.enqueue(racingJob([](bool) {})); }), std::nullopt);
      EXPECT_EQ(refusal([&] { queue.enqueue(racingJob([](bool) {})); }), std::optional<std::string>(kFull));
    }
    while (queue.reservedDelayedJobs() > 0) queue.releaseDelayedJob();
  }
}

// Jobs handed over through reservations (as delayed jobs come due) and plain posts from several
// threads all run once on a started queue.
TEST(PostRace, ReservedAndPlainPostsFromManyThreadsAllRun) {
  auto queue = startedQueue(4);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Counter ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto job = racingJob([&](bool discarded) {
          EXPECT_FALSE(discarded);
          ran.add();
        });
        if ((i + t) % 3 == 0) {
          queue->reserveDelayedJob();
          ASSERT_TRUE(queue->enqueueReserved(job));
        } else {
          queue->enqueue(std::move(job));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ran.waitFor(kThreads * kEach);
  queue->flush();
  EXPECT_EQ(ran.value(), uint64_t{kThreads * kEach});
  EXPECT_EQ(queue->reservedDelayedJobs(), 0u);
  EXPECT_EQ(queue->executor().pendingJobs(), 0u);
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Idle workers sleep: a pool of ten that has just run a burst of jobs uses next to no processor
// time while nothing is posted.
TEST(PostRace, IdleWorkersDoNotSpin) {
  auto queue = startedQueue(10);
  Counter ran;
  for (int i = 0; i < 1000; ++i) queue->enqueue(racingJob([&](bool) { ran.add(); }));
  ran.waitFor(1000);
  queue->flush();
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = processCpuSeconds() - before;
  // A worker polling for the whole time alone would use 0.3 s.
  EXPECT_LT(used, 0.05);
}

}  // namespace
}  // namespace qorv::concurrent
