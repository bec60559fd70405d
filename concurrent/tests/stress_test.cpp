#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "concurrent/dp_queue.h"
#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/job_queue.h"
#include "concurrent/thread_support.h"
#include "test_helpers.h"

namespace qorv::concurrent {
namespace {

using test::Counter;
using test::Event;

// Each job posts two children until the tree is `depth` deep: 2^depth - 1 jobs in all.
void postTree(DpQueue& queue, int depth, Counter& done) {
  queue.async([&queue, depth, &done](bool discarded) {
    if (!discarded && depth > 1) {
      postTree(queue, depth - 1, done);
      postTree(queue, depth - 1, done);
    }
    done.add();
  });
}

TEST(Stress, JobsThatPostJobs) {
  constexpr int kDepth = 12;
  auto queue = std::make_shared<DpQueue>("tree", 8, 100000);
  Counter done;
  postTree(*queue, kDepth, done);
  done.waitFor((1u << kDepth) - 1);
  queue->wait();
  EXPECT_EQ(done.value(), (1u << kDepth) - 1);
}

TEST(Stress, JobsThatPostJobsOnAPlainQueueWhileItIsStoppedAndStarted) {
  constexpr uint64_t kJobs = 4000;
  JobQueue queue(StartupState::Started, ExecutorBackend::Pool);
  queue.setName("chain");
  Counter done;
  std::function<void(bool)> link = [&](bool) {
    if (done.value() + 1 < kJobs) queue.enqueue(std::make_unique<impl::LambdaJob>(link, "link"));
    done.add();
  };
  for (int i = 0; i < 4; ++i) queue.enqueue(std::make_unique<impl::LambdaJob>(link, "link"));
  // Stops and starts under the running chain: a stop waits for running jobs, which keep enqueuing.
  for (int i = 0; i < 50 && done.value() < kJobs; ++i) {
    queue.stop();
    queue.start();
  }
  done.waitFor(kJobs);
  queue.deactivate();
}

// A single worker runs its waiting jobs as one batch without the queue's lock; a stop that returns
// has waited for the running job, and no job of the batch may start after it.
TEST(Stress, NoJobStartsAfterStopReturnsWithOneWorker) {
  for (int round = 0; round < 200; ++round) {
    JobQueue queue(StartupState::Started, ExecutorBackend::Pool);
    queue.setLimit(LimitType::WorkerThreads, 1);
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    Event first;
    for (int i = 0; i < 2000; ++i) {
      queue.enqueue(std::make_unique<impl::LambdaJob>(
          [&](bool discarded) {
            if (discarded) return;
            if (stopped.load()) ++late;
            first.notify();
          },
          "batch"));
    }
    first.wait();
    queue.stop();
    stopped = true;
    queue.deactivate();
    ASSERT_EQ(late.load(), 0) << "round " << round;
  }
}

TEST(Stress, ManyProducersIntoOneQueue) {
  constexpr int kProducers = 16;
  constexpr int kPerProducer = 1000;
  auto queue = std::make_shared<DpQueue>("producers", 8, 100000);
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  Counter done;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int slot = p * kPerProducer + i;
        const bool delayed = i % 10 == 0;
        auto function = [&, slot](bool discarded) {
          EXPECT_FALSE(discarded);
          runs[slot].fetch_add(1);
          done.add();
        };
        if (delayed) {
          EXPECT_FALSE(queue->asyncAfter(i % 3, function).empty());
        } else {
          EXPECT_TRUE(queue->async(function));
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  queue->wait();
  done.waitFor(kProducers * kPerProducer);
  for (const auto& count : runs) ASSERT_EQ(count.load(), 1);
}

// Runs of posts each earlier than the last (down to due times already past), so that many posts
// re-arm the timer while an expiry is being handled on the timer's thread: the re-arm must not
// wait for that thread while it holds what the thread needs.
TEST(Stress, DelayedPostsRaceTheTimer) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 1500;
  auto queue = std::make_shared<DpQueue>("race", 4, 100000);
  Counter ran;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        EXPECT_FALSE(queue->asyncAfter(2 - i % 5, [&](bool discarded) {
          EXPECT_FALSE(discarded);
          ran.add();
        }).empty());
      }
    });
  }
  for (auto& producer : producers) producer.join();
  queue->wait();
  ran.waitFor(kThreads * kPosts);
  EXPECT_EQ(ran.value(), uint64_t{kThreads * kPosts});
}

// Producers keep arming delayed jobs on the background queue while it is shut down. Every post
// that was accepted is called exactly once: run, or told it was discarded.
TEST(Stress, ShutdownWhileDelayedJobsAreBeingArmed) {
  for (int round = 0; round < 5; ++round) {
    dpInit();
    std::atomic<uint64_t> accepted{0};
    Counter called;
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    Counter posted;
    for (int p = 0; p < 6; ++p) {
      producers.emplace_back([&, p] {
        std::minstd_rand random(p + round * 100);
        // A fixed quota: a draining shutdown waits for delayed jobs posted while it waits.
        for (int i = 0; i < 400 && !stop; ++i) {
          auto queue = dpBackgroundQueue();
          if (!queue) break;
          const int64_t delay = static_cast<int64_t>(random() % 4) - 1;  // -1..2 ms
          if (!queue->asyncAfter(delay, [&](bool) { called.add(); }).empty()) accepted.fetch_add(1);
          if (dpAsync(queue, [&](bool) { called.add(); })) accepted.fetch_add(1);
          posted.add();
        }
      });
    }
    posted.waitFor(200);
    dpShutdown(round % 2 == 0);
    stop = true;
    for (auto& producer : producers) producer.join();
    // The last holder may be a producer, a worker or the timer's thread.
    called.waitFor(accepted.load());
    impl::waitForDeferredDestructions();
    EXPECT_EQ(called.value(), accepted.load());
    EXPECT_EQ(dpBackgroundQueue(), nullptr);
  }
}

// The last reference to a DpQueue is let go by one of its own jobs: the queue is released without
// deadlock, its other waiting and delayed work told it is discarded.
TEST(Stress, QueueReleasedFromInsideOneOfItsJobs) {
  for (int round = 0; round < 50; ++round) {
    auto queue = std::make_shared<DpQueue>("selfrelease", 1 + round % 3, 1000);
    Counter accounted;
    std::atomic<uint64_t> discarded{0};
    auto account = [&](bool d) {
      if (d) discarded.fetch_add(1);
      accounted.add();
    };
    Event holderRan;
    Event release;
    queue->asyncAfter(3600000, account);
    queue->async([&, held = queue](bool) mutable {
      release.wait();  // the test has let go of the queue by now
      held.reset();    // the last reference: the queue goes while this job runs
      holderRan.notify();
    });
    for (int i = 0; i < 5; ++i) queue->async(account);
    queue.reset();
    release.notify();
    holderRan.wait();
    // Everything posted is accounted for once: run or discarded.
    accounted.waitFor(6);
    impl::waitForDeferredDestructions();
    EXPECT_EQ(accounted.value(), 6u);
    EXPECT_GE(discarded.load(), 1u) << "the delayed job of an hour cannot have run";
  }
}

TEST(Stress, PlainQueueDestroyedByItsOwnJobWhileOthersRun) {
  for (int round = 0; round < 30; ++round) {
    auto* queue = new JobQueue(StartupState::Started, ExecutorBackend::Pool);
    queue->setName("selfdestroy");
    Counter calls;
    Event released;
    for (int i = 0; i < 20; ++i) {
      queue->enqueue(std::make_unique<impl::LambdaJob>([&](bool) { calls.add(); }, "work"));
    }
    queue->enqueue(std::make_unique<impl::LambdaJob>(
        [&](bool) {
          delete queue;
          released.notify();
        },
        "destroyer"));
    released.wait();
    impl::waitForDeferredDestructions();
    EXPECT_EQ(calls.value(), 20u);
  }
}

}  // namespace
}  // namespace qorv::concurrent
