/*
 * Pins down the job queue's contract: argument checks, the created, activated and started states,
 * limits, flushing, discarding, failing jobs, and calls a job makes on its own queue. The tests
 * work through the JobQueue wrapper, the JobQueueImpl inside it, or both. Tables of cases build a
 * fresh queue for each row, so no row depends on an earlier one. Timing is forced with events
 * rather than sleeps: a job signals that it runs, then blocks until the test lets it go. Jobs
 * report back into locals of the test, so those locals have to outlive the last run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "concurrent/impl/executor_pool.h"
#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/job_queue.h"
#include "concurrent/thread_support.h"
#include "test_helpers.h"

namespace qorv::concurrent {
namespace {

using impl::JobQueueImpl;
using test::Event;
using test::lambda;
using test::refusal;


// A queue with exactly one worker thread (setting the limit on an activated pool only shrinks it
// as its workers wake), activated, started unless `started` is false.
std::unique_ptr<JobQueue> oneWorkerQueue(uint8_t backend, bool started = true) {
  auto queue = std::make_unique<JobQueue>(StartupState::Created, backend);
  queue->setLimit(LimitType::WorkerThreads, 1);
  // Activation has to sit between the other two steps: the limit is set first so that the pool
  // begins with one worker, and start() is refused on a queue that is not activated. Leaving the
  // queue stopped lets a test line up jobs before the first one runs.
  queue->impl().activate();
  if (started) queue->start();
  return queue;
}

// Records each run as (name, discarded), in run order.
struct RunLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> runs;
  std::function<void(bool)> recorder(std::string name) {
    // The returned function keeps a pointer to this log, so the log must still exist when the job
    // runs, even if that is a discarded run during the queue's destruction. The name is copied, so
    // a temporary may be passed in.
    return [this, name](bool discarded) {
      // Recorders run on the queue's threads. The tests read runs without this lock, but only at
      // points where the recording jobs are expected to be finished or still parked.
      std::lock_guard lock(mutex);
      runs.emplace_back(name, discarded);
    };
  }
};

TEST(JobQueueConstruction, ArgumentsAreCheckedBackEndFirst) {
  struct Case {
    uint8_t startup;
    uint8_t backend;
    const char* error;  // nullptr: accepted
  };
  // The row with both arguments out of range, {3, 3}, fixes the order of the checks: it must get
  // the back end's message, not the startup state's.
  const Case cases[] = {
      {3, 1, "JobQueue constructor: Invalid `startupState` argument!"},
      {1, 3, "JobQueue constructor: Invalid `executorBackend` argument!"},
      {3, 3, "JobQueue constructor: Invalid `executorBackend` argument!"},
      {0, 0, nullptr},
      {2, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.startup) << "," << int(c.backend));
    if (c.error == nullptr) {
      JobQueue queue(c.startup, c.backend);
      // The startup values build on each other: 0 is neither activated nor started, 1 is activated
      // only, 2 is both.
      EXPECT_EQ(queue.impl().isActivated(), c.startup >= 1);
      EXPECT_EQ(queue.impl().isStarted(), c.startup == 2);
      continue;
    }
    try {
      JobQueue queue(c.startup, c.backend);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  JobQueue defaultBackend(0, 0);
  // Back end 0 must resolve to the pool. The pointer form of dynamic_cast gives null for a
  // different executor type, which is what this would catch.
  EXPECT_NE(dynamic_cast<impl::ExecutorPool*>(&defaultBackend.impl().executor()), nullptr);
}

TEST(JobQueueLifecycle, EachOperationInEachState) {
  struct Case {
    uint8_t startup;
    const char* operation;
    const char* error;  // nullptr: allowed
    bool activatedAfter;
    bool startedAfter;
  };
  // Each row gives the starting state, the operation, the exact refusal text, and the two flags
  // expected afterwards. The texts are compared character by character, including their mix of
  // backquotes and single quotes.
  const Case cases[] = {
      {0, "activate", nullptr, true, false},
      {1, "activate", "Not allowed to `activate()` a JobQueue that is already activated.", true, false},
      {2, "activate", "Not allowed to `activate()` a JobQueue that is already activated.", true, true},
      {0, "start", "Not allowed to 'start()' a JobQueue that is not activated.", false, false},
      {1, "start", nullptr, true, true},
      {2, "start", "Not allowed to 'start()' a JobQueue that is already started.", true, true},
      {0, "stop", "Not allowed to 'stop()' a JobQueue that is not activated.", false, false},
      {1, "stop", "Not allowed to 'stop()' a JobQueue that is not started.", true, false},
      {2, "stop", nullptr, true, false},
      {0, "flush", "Not allowed to 'flush()' a JobQueue that is not activated.", false, false},
      {1, "flush", nullptr, true, false},
      {2, "flush", nullptr, true, true},
      {0, "enqueue", "Not allowed to `enqueue()` on a JobQueue that is not activated.", false, false},
      {1, "enqueue", nullptr, true, false},
      {2, "enqueue", nullptr, true, true},
      {0, "deactivate", nullptr, false, false},
      {1, "deactivate", nullptr, false, false},
      {2, "deactivate", nullptr, false, false},
      {0, "setLimit", nullptr, false, false},
      {0, "setName", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.startup) << " " << c.operation);
    JobQueueImpl queue(c.startup, ExecutorBackend::Pool);
    const std::string op = c.operation;
    const auto error = refusal([&] {
      // Operations are matched by name, so a new kind of row also needs a branch here. A name
      // without a branch runs nothing, and the row would look like an allowed operation.
      if (op == "activate") queue.activate();
      if (op == "start") queue.start();
      if (op == "stop") queue.stop();
      if (op == "flush") queue.flush();
      // In a queue that is not started this job is still waiting when the row ends, so it may run
      // during the queue's destruction. It captures nothing and so cannot reach a dead local.
      if (op == "enqueue") queue.enqueue(lambda([](bool) {}));
      if (op == "deactivate") queue.deactivate();
      if (op == "setLimit") queue.setLimit(LimitType::WorkerThreads, 2);
      if (op == "setName") queue.setName("n");
    });
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, std::optional<std::string>(c.error));
    }
    // The flags are checked after refusals too: a refused call must leave the state as it was. A
    // flush must also restore it, so {1, "flush"} ends activated but still stopped.
    EXPECT_EQ(queue.isActivated(), c.activatedAfter);
    EXPECT_EQ(queue.isStarted(), c.startedAfter);
  }
}

TEST(JobQueueLifecycle, DeactivatedQueueCanBeActivatedAgainAndRunsJobs) {
  JobQueueImpl queue(2, ExecutorBackend::Pool);
  queue.deactivate();
  // The repeated call is deliberate: deactivating an inactive queue must be accepted, and an
  // exception here would fail the test.
  queue.deactivate();
  queue.activate();
  // Activation alone leaves the queue stopped, although this one was started before it was
  // deactivated, so the job below needs this call to run.
  queue.start();
  Event ran;
  queue.enqueue(lambda([&](bool discarded) {
    EXPECT_FALSE(discarded);
    ran.notify();
  }));
  ran.wait();
}

TEST(JobQueueLimits, SetLimitRanges) {
  struct Case {
    uint8_t type;
    uint64_t value;
    bool accepted;
  };
  // The rows sit on both sides of each bound: type 1 takes 1 to 4294967295, type 2 takes 0 to
  // 4294967295, type 3 takes 1 to 100. Types 0 and 4 are unknown and refused even with the value
  // 1.
  const Case cases[] = {
      {1, 0, false},          {1, 4294967296ULL, false}, {1, 1, true},   {1, 4294967295ULL, true},
      {2, 0, true},           {2, 4294967296ULL, false}, {3, 0, false},  {3, 101, false},
      {3, 1, true},           {3, 100, true},            {4, 1, false},  {0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setLimit(" << int(c.type) << ", " << c.value << ")");
    JobQueueImpl queue(0, ExecutorBackend::Pool);
    // The old value is read only for known types, with 0 standing for "no such limit". This works
    // because the defaults of all three, checked at the end, are above zero; a refused value must
    // leave them unchanged.
    const uint64_t before = c.type >= 1 && c.type <= 3 ? queue.limit(c.type) : 0;
    const auto error = refusal([&] { queue.setLimit(c.type, c.value); });
    if (c.accepted) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(queue.limit(c.type), c.value);
    } else {
      EXPECT_EQ(error, std::optional<std::string>("Invoked 'setLimit()' with unknown limit type or limit out of range!"));
      if (before != 0) {
        EXPECT_EQ(queue.limit(c.type), before);
      }
    }
  }
  JobQueueImpl defaults(0, ExecutorBackend::Pool);
  EXPECT_EQ(defaults.limit(LimitType::EnqueuedJobs), 100000u);
  EXPECT_EQ(defaults.limit(LimitType::CrashInfos), 100u);
  EXPECT_EQ(defaults.limit(LimitType::WorkerThreads), 10u);
}

TEST(JobQueueLimits, WaitingJobsCountRunningJobsDoNot) {
  JobQueue queue(1, ExecutorBackend::Pool);
  queue.setLimit(LimitType::EnqueuedJobs, 1);
  Event started;
  Event release;
  // The queue is still stopped, so this job waits and fills the only slot, and the next enqueue is
  // refused.
  queue.enqueue(lambda([&](bool) {
    started.notify();
    release.wait();
  }));
  bool refusedRan = false;
  EXPECT_EQ(refusal([&] { queue.enqueue(lambda([&](bool) { refusedRan = true; })); }),
            std::optional<std::string>("Failed to enqueue job, as enqueuedJobs list exceeded its limit."));
  queue.start();
  // Without this wait the first job might still count as waiting, and the enqueue below could be
  // refused. Once it runs, its slot is free although the job has not finished.
  started.wait();
  Event second;
  EXPECT_EQ(refusal([&] { queue.enqueue(lambda([&](bool) { second.notify(); })); }), std::nullopt);
  release.notify();
  second.wait();
  EXPECT_FALSE(refusedRan);
}

// The limit counts jobs waiting now, not jobs ever posted: a long stream of jobs that each ran
// before the next was posted never meets it, and afterwards it still refuses at exactly its value.
TEST(JobQueueLimits, LimitCountsWaitingJobsAfterManyHaveRun) {
  constexpr uint64_t kLimit = 3;
  JobQueue queue(StartupState::Started, ExecutorBackend::Pool);
  queue.setLimit(LimitType::EnqueuedJobs, kLimit);
  // Thirty jobs pass through a limit of three. A count that only grew would refuse the fourth.
  for (int i = 0; i < 10 * static_cast<int>(kLimit); ++i) {
    Event ran;
    ASSERT_EQ(refusal([&] { queue.enqueue(lambda([&](bool) { ran.notify(); })); }), std::nullopt) << "job " << i;
    ran.wait();
  }
  // Stopping keeps the following jobs waiting, so exactly three fit and the fourth is refused.
  queue.stop();
  for (uint64_t i = 0; i < kLimit; ++i) {
    EXPECT_EQ(refusal([&] { queue.enqueue(lambda([](bool) {})); }), std::nullopt) << "waiting job " << i;
  }
  EXPECT_TRUE(refusal([&] { queue.enqueue(lambda([](bool) {})); }).has_value());
}

TEST(JobQueueLimits, DelayedReservationsShareTheWaitingLimit) {
  JobQueueImpl queue(1, ExecutorBackend::Pool);
  queue.setLimit(LimitType::EnqueuedJobs, 2);
  // One reservation plus one job make two, the whole limit, so both a further reservation and a
  // further job are refused. Releasing the reservation leaves one job waiting, and the last
  // enqueue fits again.
  queue.reserveDelayedJob();
  queue.enqueue(lambda([](bool) {}));
  EXPECT_EQ(refusal([&] { queue.reserveDelayedJob(); }),
            std::optional<std::string>("Number of enqueuedJobs exceeded its limit - Failed to reserve a slot for delay job."));
  EXPECT_TRUE(refusal([&] { queue.enqueue(lambda([](bool) {})); }).has_value());
  queue.releaseDelayedJob();
  EXPECT_EQ(refusal([&] { queue.releaseDelayedJob(); }),
            std::optional<std::string>("Attempting to release a delayed job when the count is already zero."));
  EXPECT_EQ(refusal([&] { queue.enqueue(lambda([](bool) {})); }), std::nullopt);
}

TEST(JobQueueFlush, JobsEnqueuedDuringAFlushWaitForTheNextRound) {
  JobQueueImpl queue(1, ExecutorBackend::Pool);  // activated, stopped
  RunLog log;
  Event blockerRunning;
  Event release;
  queue.enqueue(lambda([&](bool) {
    blockerRunning.notify();
    release.wait();
  }));
  // The flush needs its own thread because it waits for the blocking job, which this thread
  // releases only later.
  std::thread flusher([&] { queue.flush(); });
  // The blocker can run only through the flush, as the queue is stopped. Seeing it run proves that
  // the flush has begun before "parked" is enqueued.
  blockerRunning.wait();
  queue.enqueue(lambda(log.recorder("parked")));
  EXPECT_EQ(refusal([&] { queue.flush(); }),
            std::optional<std::string>("Not allowed to 'flush()' a JobQueue that is being flushed."));
  release.notify();
  flusher.join();
  EXPECT_TRUE(log.runs.empty()) << "the flush ran a job enqueued after it began";
  EXPECT_EQ(queue.executor().pendingJobs(), 1u) << "the parked job waits in the stopped queue";
  EXPECT_FALSE(queue.isStarted());
  queue.flush();
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0], std::make_pair(std::string("parked"), false));
}

TEST(JobQueueDiscard, DeactivationAndDestructionHandOutWaitingJobsDiscarded) {
  struct Case {
    const char* how;
    uint8_t backend;
  };
  const Case cases[] = {{"deactivate", 1}, {"destroy", 1}, {"deactivate", 2}, {"destroy", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.how << " backend " << int(c.backend));
    // Declared before the queue so that it is destroyed after it; destroying the queue still
    // writes to this log.
    RunLog log;
    // Not started, so all three jobs are still waiting when the queue is deactivated or destroyed.
    // The limit of one worker goes with the fixed order expected below.
    auto queue = oneWorkerQueue(c.backend, false);
    for (const char* name : {"a", "b", "c"}) queue->enqueue(lambda(log.recorder(name), name));
    if (std::string(c.how) == "deactivate") {
      queue->deactivate();
      EXPECT_EQ(refusal([&] { queue->enqueue(lambda([](bool) {})); }),
                std::optional<std::string>("Not allowed to `enqueue()` on a JobQueue that is not activated."));
    } else {
      queue.reset();
    }
    const std::vector<std::pair<std::string, bool>> expected = {{"a", true}, {"b", true}, {"c", true}};
    EXPECT_EQ(log.runs, expected);
  }
}

TEST(JobQueueFailures, ThrowingJobsAreDroppedAndTheQueueGoesOn) {
  JobQueue queue(2, ExecutorBackend::Pool);
  queue.setLimit(LimitType::WorkerThreads, 1);
  Event after;
  queue.enqueue(lambda([](bool) { throw std::runtime_error("bad"); }));
  queue.enqueue(lambda([](bool) { throw 42; }));
  queue.enqueue(lambda(nullptr));  // std::bad_function_call
  queue.enqueue(lambda([&](bool) { after.notify(); }));
  // An exception that escapes a thread's function ends the process through std::terminate, so
  // getting past this wait shows that the failures were contained and jobs still run.
  after.wait();
}

TEST(JobQueueFailures, CrashRecordsAreCappedAndReportedToAHandler) {
  auto owner = oneWorkerQueue(ExecutorBackend::Pool, false);
  JobQueueImpl& queue = owner->impl();
  queue.setLimit(LimitType::CrashInfos, 2);
  std::vector<std::string> reported;
  queue.setCrashHandler([&](const CrashInfo& info, const std::exception& e) {
    reported.push_back(info.jobName() + ":" + e.what());
  });
  queue.enqueue(lambda([](bool) { throw std::runtime_error("one"); }, "j1"));
  queue.enqueue(lambda([](bool) { throw 7; }, "j2"));
  queue.enqueue(lambda([](bool) { throw std::runtime_error("three"); }, "j3"));
  queue.enqueue(lambda([](bool) { throw std::runtime_error("four"); }, "j4"));
  // Runs all four jobs on the stopped queue and returns when they are done, so the count is final.
  // One worker keeps their order: j1 and j2 fill the two records, and j3 and j4 leave none.
  queue.flush();
  EXPECT_EQ(queue.crashInfoCount(), 2u);
  queue.reportCrashes();
  EXPECT_EQ(queue.crashInfoCount(), 0u);
  // The second record holds a non-standard exception: nothing to hand to the handler.
  EXPECT_EQ(reported, std::vector<std::string>{"j1:one"});
}

// A job that enqueues on its own queue while another thread stops that queue: the stop waits for
// the job, so the job's enqueue must not wait for the stop.
TEST(JobQueueLockOrder, StopWaitsForAJobThatEnqueuesOnItsOwnQueue) {
  JobQueueImpl queue(2, ExecutorBackend::Pool);
  Event running;
  Event enqueueNow;
  Event enqueued;
  queue.enqueue(lambda([&](bool) {
    running.notify();
    enqueueNow.wait();
    queue.enqueue(lambda([](bool) {}));
    enqueued.notify();
  }));
  running.wait();
  std::thread stopper([&] { queue.stop(); });
  // The stop has taken effect (and, in the faulty form, would now hold the state lock).
  while (queue.isStarted()) std::this_thread::yield();
  // The job is let go only after the stop is visible, so its enqueue meets a stop() that is still
  // waiting for that same job. If the two waited for each other, the next wait would hang.
  enqueueNow.notify();
  enqueued.wait();
  stopper.join();
  EXPECT_FALSE(queue.isStarted());
  // The inner job arrived after the stop took effect, so it stays queued.
  EXPECT_EQ(queue.executor().pendingJobs(), 1u);
}

TEST(JobQueueLockOrder, AJobMayStopFlushAndDeactivateItsOwnQueue) {
  struct Case {
    const char* operation;
    uint8_t backend;
  };
  const Case cases[] = {{"stop", 1}, {"flush", 1}, {"deactivate", 1}, {"stop", 2}, {"flush", 2}, {"deactivate", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.operation << " backend " << int(c.backend));
    auto owner = oneWorkerQueue(c.backend);
    JobQueueImpl& queue = owner->impl();
    RunLog log;
    Event done;
    const std::string op = c.operation;
    queue.enqueue(lambda([&](bool) {
      // The running job takes up the single worker allowed, so this second job is still waiting
      // when the operation below is called.
      queue.enqueue(lambda(log.recorder("waiting")));
      if (op == "stop") queue.stop();
      // The caller is itself a running job, so a flush that waited for it to finish would hang.
      // The waiting job must have run by the time this returns, since the log is read right after
      // done.
      if (op == "flush") queue.flush();
      if (op == "deactivate") queue.deactivate();
      done.notify();
    }));
    done.wait();
    if (op == "stop") {
      EXPECT_FALSE(queue.isStarted());
      EXPECT_TRUE(log.runs.empty());
      // A stop only postpones the waiting job: after the restart it runs normally, with discarded
      // false.
      queue.start();
      queue.flush();
      EXPECT_EQ(log.runs, (std::vector<std::pair<std::string, bool>>{{"waiting", false}}));
    } else if (op == "flush") {
      EXPECT_EQ(log.runs, (std::vector<std::pair<std::string, bool>>{{"waiting", false}}));
    } else {
      EXPECT_EQ(log.runs, (std::vector<std::pair<std::string, bool>>{{"waiting", true}}));
      EXPECT_FALSE(queue.isActivated());
    }
  }
}

TEST(JobQueueLockOrder, AJobMayDestroyItsOwnQueue) {
  RunLog log;
  // Ownership leaves the unique_ptr because the job deletes the queue itself; a second owner would
  // delete it twice.
  JobQueue* queue = oneWorkerQueue(ExecutorBackend::Pool, false).release();
  Event released;
  queue->enqueue(lambda(
      [&](bool) {
        delete queue;
        released.notify();
      },
      "destroyer"));
  // Enqueued before the start, so it is already waiting behind the destroyer when the queue is
  // deleted.
  queue->enqueue(lambda(log.recorder("after"), "after"));
  // The last use of the queue on this thread: from here on the job may delete it at any moment.
  queue->start();
  released.wait();
  // The destroyer's own release ran the waiting job discarded before it returned; the worker
  // threads are joined by a helper once the destroyer has returned.
  impl::waitForDeferredDestructions();
  EXPECT_EQ(log.runs, (std::vector<std::pair<std::string, bool>>{{"after", true}}));
}

}  // namespace
}  // namespace qorv::concurrent
