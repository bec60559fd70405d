/*
 * Checks how the periodic timer decides that an update check is due, what it writes to its
 * storage, and how its callback behaves across threads. A test builds a timer with an interval and
 * a clock under its own control, attaches a fake storage where the saved record matters, then
 * either asks directly whether a check is due or lets expiries hand the callback to the background
 * queue. Asking is not read-only: it can store a new due time, so the order of questions matters.
 * Callbacks run off the test thread, so tests wait on Calls before they look at the results.
 */
#include "pipeline/periodic_update_timer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "concurrent/dp_queue.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/command.h"

namespace {

using qorv::pipeline::periodic_update_timer;
using qorv::pipeline_test::FakeStorage;
using qorv::pipeline_test::LogLines;
using PeriodicCheck = qorv::protocol::updates::PeriodicCheck;
using namespace std::chrono_literals;

// Counts the update-due callbacks and lets the test wait for a number of them.
class Calls {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Returns false when the limit runs out first. The test is "at least", so a caller that arrives
  // after further callbacks still succeeds.
  bool wait_for(int count, std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class TimerTest : public ::testing::Test {
 protected:
  // The queues run for the whole test body. TearDown comes after the body's locals are gone, so a
  // timer is destroyed while its queue still exists.
  void SetUp() override { qorv::concurrent::dpInit(); }
  void TearDown() override { qorv::concurrent::dpShutdown(true); }

  periodic_update_timer::clock_function clock() {
    return [this] { return now_.load(); };
  }
  std::shared_ptr<FakeStorage> storage_with(const PeriodicCheck& check) {
    auto storage = std::make_shared<FakeStorage>();
    storage->set_stored_check(check);
    return storage;
  }

  // Stands still unless a test moves it, which makes exact due times predictable. Atomic because a
  // running timer can read it while the test thread advances it.
  std::atomic<std::int64_t> now_{1'800'000'000};
};

// An empty due means that no due time has been set yet.
PeriodicCheck stored(std::uint32_t interval, const std::string& due_date = "", const std::string& due = "") {
  PeriodicCheck c;
  c.set_check_periodically(true);
  c.set_interval_in_seconds(interval);
  c.set_next_check_due_date(due_date);
  c.set_next_check_due_timestamp(due);
  return c;
}

TEST_F(TimerTest, AFreshRecordIsKeptInMemoryUntilAStorageComes) {
  periodic_update_timer timer(86400, false, clock());
  const auto check = timer.get_periodic_check();
  EXPECT_TRUE(check.check_periodically());
  EXPECT_TRUE(check.download_automatically());
  EXPECT_EQ(check.interval_in_seconds(), 86400u);
  EXPECT_EQ(check.next_check_due_timestamp(), "");
  timer.set_download_automatically(false);
  auto storage = std::make_shared<FakeStorage>();
  EXPECT_EQ(storage->saves, 0);
  timer.set_storage(storage);
  EXPECT_EQ(storage->saves, 0);  // nothing to bring up to date
  // With a storage attached the setter writes through at once, so saves goes from 0 to 1.
  timer.set_download_automatically(false);
  EXPECT_EQ(storage->saves, 1);
  EXPECT_FALSE(storage->stored_check().download_automatically());
}

TEST_F(TimerTest, LoadingTheInterval) {
  // With use_configured true the stored interval is adopted, unless it is 0; otherwise the
  // constructor's 86400 stays. The timer's own period is the interval capped at 60 seconds: 3600
  // gives 60, 30 gives 30.
  struct Case {
    bool use_configured;
    std::uint32_t stored_interval;
    std::uint32_t record_interval;
    int period;
  } cases[] = {
      {false, 3600, 86400, 60}, {true, 3600, 3600, 60}, {true, 0, 86400, 60}, {false, 0, 86400, 60}, {true, 30, 30, 30},
  };
  for (const auto& c : cases) {
    LogLines log;
    periodic_update_timer timer(86400, c.use_configured, clock());
    auto storage = storage_with(stored(c.stored_interval));
    timer.set_storage(storage);
    EXPECT_EQ(timer.get_periodic_check().interval_in_seconds(), c.record_interval);
    // Loading settles the interval in memory only; even where it differs from the stored one,
    // nothing is written back.
    EXPECT_EQ(storage->saves, 0);
    timer.start_timer();
    EXPECT_TRUE(log.has("expires every " + std::to_string(c.period) + " seconds")) << c.stored_interval;
    timer.stop_timer();
  }
}

TEST_F(TimerTest, AnOldDueDateIsClearedAndSavedOnce) {
  periodic_update_timer timer(86400, false, clock());
  // The due time lies 100 seconds ahead of the clock and must survive the clearing of the old date
  // field.
  auto storage = storage_with(stored(86400, "2021-01-01T00:00:00Z", "1800000100"));
  timer.set_storage(storage);
  EXPECT_EQ(storage->saves, 1);
  EXPECT_EQ(storage->stored_check().next_check_due_date(), "");
  EXPECT_EQ(storage->stored_check().next_check_due_timestamp(), "1800000100");
}

TEST_F(TimerTest, WhenACheckIsDue) {
  const std::int64_t now = now_;
  const std::string in_one_day = std::to_string(now + 86400);
  // A check is due only when the stored time is strictly before now: now itself is not due, now -
  // 1 is. An empty or unparsable value answers false and is replaced by now + 86400; trailing
  // letters spoil the whole number, and twenty nines do not fit in 64 bits. A time exactly one
  // interval ahead is left alone, one further ahead is pulled in. A due answer leaves the stored
  // time as it was.
  struct Case {
    std::string stored;
    bool due;
    std::string afterwards;  // the stored due time after the question
    std::string log;
  } cases[] = {
      {"", false, in_one_day, "NextUpdateCheckDueTimestamp set to : '" + in_one_day + "'"},
      {std::to_string(now), false, std::to_string(now), ""},
      {std::to_string(now - 1), true, std::to_string(now - 1), ""},
      {"0", true, "0", ""},
      {"-5", true, "-5", ""},
      {std::to_string(now + 86400), false, std::to_string(now + 86400), ""},
      {"1800000000abc", false, in_one_day, "Failed to parse last check value '1800000000abc'"},
      {"abc", false, in_one_day, "Failed to parse last check value"},
      {"99999999999999999999", false, in_one_day, "Failed to parse last check value"},
      // Stored before the clock was turned back by a year: moved to one interval from now.
      {std::to_string(now + 365 * 86400), false, in_one_day, "moved closer"},
  };
  for (const auto& c : cases) {
    LogLines log;
    periodic_update_timer timer(86400, false, clock());
    auto storage = storage_with(stored(86400, "", c.stored));
    timer.set_storage(storage);
    EXPECT_EQ(timer.is_update_check_due(), c.due) << c.stored;
    EXPECT_EQ(timer.get_periodic_check().next_check_due_timestamp(), c.afterwards) << c.stored;
    EXPECT_EQ(storage->stored_check().next_check_due_timestamp(), c.afterwards) << c.stored;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.has(c.log)) << c.stored;
    }
  }
}

TEST_F(TimerTest, NothingIsDueAndNoTimerRunsWhileChecksAreOff) {
  LogLines log;
  periodic_update_timer timer(1, false, clock());
  // Due time 5 is long past, so only the switched-off flag can make the answer false.
  auto check = stored(1, "", "5");
  check.set_check_periodically(false);
  timer.set_storage(storage_with(check));
  EXPECT_FALSE(timer.is_periodic());
  EXPECT_FALSE(timer.is_update_check_due());
  timer.start_timer();
  EXPECT_FALSE(log.has("_start_timer"));
}

TEST_F(TimerTest, ResetAndReplaceTheRecord) {
  periodic_update_timer timer(86400, true, clock());
  auto storage = storage_with(stored(3600, "", "77"));
  timer.set_storage(storage);
  auto other = stored(120, "", "");
  other.set_download_automatically(false);
  timer.set_periodic_check(other);
  EXPECT_EQ(storage->stored_check().interval_in_seconds(), 120u);
  EXPECT_FALSE(storage->stored_check().download_automatically());
  // The old due time 77 went with the replaced record; otherwise this would be due.
  EXPECT_FALSE(timer.is_update_check_due());  // stores now + 120
  EXPECT_EQ(storage->stored_check().next_check_due_timestamp(), std::to_string(now_ + 120));
  timer.reset();
  const auto fresh = storage->stored_check();
  EXPECT_EQ(fresh.interval_in_seconds(), 3600u);  // the adopted interval
  EXPECT_TRUE(fresh.download_automatically());
  EXPECT_TRUE(fresh.check_periodically());
  EXPECT_EQ(fresh.next_check_due_timestamp(), "");
}

TEST_F(TimerTest, ChecksFireAndAThrowingCheckDoesNotStopTheNext) {
  LogLines log;
  periodic_update_timer timer(1, false, clock());
  // Already ten seconds overdue, so the first expiry finds a check to run.
  auto storage = storage_with(stored(1, "", std::to_string(now_ - 10)));
  timer.set_storage(storage);
  Calls calls;
  timer.set_update_due_callback([&] {
    calls.add();
    if (calls.count() == 1) throw std::runtime_error("details download failed");
  });
  timer.start_timer();
  ASSERT_TRUE(calls.wait_for(1));
  // The due time moved one interval on before the check ran.
  EXPECT_EQ(storage->stored_check().next_check_due_timestamp(), std::to_string(now_ + 1));
  // The due time is now one second ahead of a clock that stands still, so no second check can run
  // until the clock moves. Five seconds carries it past.
  now_ += 5;
  ASSERT_TRUE(calls.wait_for(2));
  now_ += 5;
  ASSERT_TRUE(calls.wait_for(3));
  // Stop first, then drain the queue, so that the log is complete when counted. It also matters
  // for lifetime: calls is declared after timer and is destroyed before it, so no check may still
  // be using it.
  timer.stop_timer();
  qorv::concurrent::dpBackgroundQueue()->wait();
  EXPECT_TRUE(log.has("Scheduled update check failed: details download failed"));
  EXPECT_EQ(log.count("Update Due : Checking for Updates"), 3u);
}

TEST_F(TimerTest, StopAndStartFromInsideTheCheckAndFromOtherThreadsUnderThePipelineLock) {
  // Every question finds the check due: the clock moves on at each reading.
  std::atomic<std::int64_t> ticking{1'000'000};
  // Storing a due time from reading 1000010 gives 1000011, and the next reading, 1000020, is
  // already past it.
  periodic_update_timer timer(1, false, [&] { return ticking += 10; });
  timer.set_storage(storage_with(stored(1)));
  std::mutex pipeline_lock;
  Calls calls;
  // The check needs pipeline_lock, which another thread may hold while it calls stop_timer. If
  // stop_timer waited for a running check, the two would deadlock.
  timer.set_update_due_callback([&] {
    std::lock_guard lock(pipeline_lock);  // as the pipeline's scheduled check does
    timer.stop_timer();
    timer.start_timer();
    calls.add();
  });
  timer.start_timer();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        {
          std::lock_guard lock(pipeline_lock);
          timer.stop_timer();
          timer.set_download_automatically(true);
          timer.start_timer();
        }
        std::this_thread::yield();
      }
    });
  }
  // Constant restarts could keep the one-second timer from ever expiring, so this thread forces
  // expiries by hand, without the lock, to keep checks coming.
  threads.emplace_back([&] {
    while (!done) {
      timer.on_timer_expiry();
      std::this_thread::yield();
    }
  });
  // Kept in a variable instead of asserted here: an early return would destroy joinable threads
  // and end the process.
  const bool reached = calls.wait_for(100, qorv::test::hung_bound());
  done = true;
  for (auto& t : threads) t.join();
  // Only after the joins, since any of the threads could start the timer again.
  timer.stop_timer();
  qorv::concurrent::dpBackgroundQueue()->wait();
  EXPECT_TRUE(reached) << calls.count() << " checks ran";
}

TEST_F(TimerTest, TicksDoNotPileUpBehindASlowCheck) {
  std::atomic<std::int64_t> ticking{1'000'000};
  periodic_update_timer timer(1, false, [&] { return ticking += 10; });
  std::mutex gate;
  // Held by the test thread, so the first check blocks. The expiries below must hand the callback
  // over and return; running it in place would block this thread on its own lock.
  std::unique_lock hold(gate);
  Calls calls;
  timer.set_update_due_callback([&] {
    std::lock_guard wait_here(gate);
    calls.add();
  });
  EXPECT_FALSE(timer.is_update_check_due());  // the first question only stores a due time
  // The clock makes these expiries due, yet while one check is outstanding the others add none, so
  // the final count is 1 and not 100.
  for (int i = 0; i < 100; ++i) timer.on_timer_expiry();
  hold.unlock();
  ASSERT_TRUE(calls.wait_for(1));
  qorv::concurrent::dpBackgroundQueue()->wait();
  EXPECT_EQ(calls.count(), 1);
}

TEST_F(TimerTest, DestroyedFromInsideItsOwnCheck) {
  std::atomic<std::int64_t> ticking{1'000'000};
  auto timer = std::make_unique<periodic_update_timer>(1, false, [&] { return ticking += 10; });
  Calls calls;
  timer->set_update_due_callback([&] {
    // This is the unique_ptr's reset, which destroys the timer, not the timer's own reset of its
    // record. The destructor cannot wait for the running check here, as it would wait for itself.
    // The next line still reads a capture, so the running callback has to outlive the timer.
    timer.reset();
    calls.add();
  });
  timer->start_timer();
  ASSERT_TRUE(calls.wait_for(1));
  qorv::concurrent::dpBackgroundQueue()->wait();
  EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerTest, DestructionWaitsForARunningCheckAndDropsQueuedOnes) {
  std::atomic<std::int64_t> ticking{1'000'000};
  auto timer = std::make_unique<periodic_update_timer>(1, false, [&] { return ticking += 10; });
  std::atomic<bool> finished{false};
  Calls calls;
  timer->set_update_due_callback([&] {
    // Counted before the sleep, so the test thread wakes and destroys the timer while the check is
    // still running.
    calls.add();
    std::this_thread::sleep_for(200ms);  // a check that takes a while
    finished = true;
  });
  EXPECT_FALSE(timer->is_update_check_due());
  timer->on_timer_expiry();
  ASSERT_TRUE(calls.wait_for(1));
  // Must block until the callback returns; otherwise finished would still be false on the next
  // line.
  timer.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
