#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/threading/thread_name.h"
#include "utils/timer/timer.h"
#include "test_support/command.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Records firing times; tests wait on it for the outcome instead of sleeping.
class Firings {
 public:
  void fire() {
    std::lock_guard lock(mutex_);
    times_.push_back(clock_type::now());
    changed_.notify_all();
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return times_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  clock_type::time_point at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return times_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<clock_type::time_point> times_;
};

std::int64_t ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

TEST(Timer, SingleShotFiresOnceThenIdle) {
  Firings firings;
  const auto begin = clock_type::now();
  utils::timer::SingleShotTimer timer(50, [&] { firings.fire(); }, "once", true);
  ASSERT_TRUE(firings.wait_for_count(1));
  EXPECT_GE(ms_between(begin, firings.at(0)), 50);
  while (timer.is_running()) std::this_thread::yield();  // the thread ends right after the callback
  EXPECT_FALSE(firings.wait_for_count(2, 150ms));
}

TEST(Timer, PeriodicFiresUntilStopped) {
  Firings firings;
  utils::timer::Periodic timer(20, [&] { firings.fire(); }, "tick", true);
  ASSERT_TRUE(firings.wait_for_count(3));
  EXPECT_TRUE(timer.is_running());
  timer.stop();
  EXPECT_FALSE(timer.is_running());
  const std::size_t after_stop = firings.count();
  EXPECT_FALSE(firings.wait_for_count(after_stop + 1, 100ms));
}

TEST(Timer, IsRunningFollowsStartAndStop) {
  utils::timer::Periodic timer(10000, [] {}, "idle", false);
  EXPECT_FALSE(timer.is_running());
  timer.start();
  EXPECT_TRUE(timer.is_running());
  timer.stop();
  EXPECT_FALSE(timer.is_running());
  timer.start();
  EXPECT_TRUE(timer.is_running());
}

TEST(Timer, StartPeriodZeroKeepsAndNonZeroReplaces) {
  Firings firings;
  utils::timer::SingleShotTimer timer(100, [&] { firings.fire(); }, "period", false);
  auto begin = clock_type::now();
  timer.start(0);
  ASSERT_TRUE(firings.wait_for_count(1));
  // Kept, not zeroed; how late it fires says only how loaded the machine is.
  EXPECT_GE(ms_between(begin, firings.at(0)), 100);

  begin = clock_type::now();
  timer.start(200);
  ASSERT_TRUE(firings.wait_for_count(2));
  EXPECT_GE(ms_between(begin, firings.at(1)), 200);

  timer.stop();
  begin = clock_type::now();
  timer.start(0);  // the replaced period stays
  ASSERT_TRUE(firings.wait_for_count(3));
  EXPECT_GE(ms_between(begin, firings.at(2)), 200);
}

TEST(Timer, SingleShotStartedTwiceFiresTwice) {
  Firings firings;
  utils::timer::SingleShotTimer timer(100, [&] { firings.fire(); }, "twice", false);
  const auto begin = clock_type::now();
  timer.start();
  std::this_thread::sleep_for(10ms);
  timer.start();
  ASSERT_TRUE(firings.wait_for_count(2));
  EXPECT_GE(ms_between(begin, firings.at(0)), 110);
  EXPECT_GE(ms_between(firings.at(0), firings.at(1)), 100);
  EXPECT_FALSE(firings.wait_for_count(3, 250ms));
}

TEST(Timer, SingleShotRestartFromCallbackFiresOnceMore) {
  Firings firings;
  std::unique_ptr<utils::timer::SingleShotTimer> timer;
  std::atomic<bool> restarted{false};
  timer = std::make_unique<utils::timer::SingleShotTimer>(
      30,
      [&] {
        firings.fire();
        if (!restarted.exchange(true)) timer->start(5000);  // the period argument is ignored here
      },
      "again", false);
  timer->start();
  ASSERT_TRUE(firings.wait_for_count(2, 2s));
  EXPECT_LT(ms_between(firings.at(0), firings.at(1)), 1000);
  EXPECT_GE(ms_between(firings.at(0), firings.at(1)), 30);
  EXPECT_FALSE(firings.wait_for_count(3, 150ms));
}

TEST(Timer, PeriodicStartFromCallbackChangesNothing) {
  Firings firings;
  std::unique_ptr<utils::timer::Periodic> timer;
  timer = std::make_unique<utils::timer::Periodic>(
      20,
      [&] {
        firings.fire();
        timer->start(5000);
      },
      "steady", false);
  timer->start();
  ASSERT_TRUE(firings.wait_for_count(4, 2s));  // the period stayed 20 ms
  EXPECT_TRUE(timer->is_running());
  timer->stop();
}

TEST(Timer, StopWaitsForRunningCallback) {
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_done{false};
  utils::timer::SingleShotTimer timer(
      1,
      [&] {
        in_callback = true;
        std::this_thread::sleep_for(100ms);
        callback_done = true;
      },
      "slow", true);
  while (!in_callback) std::this_thread::yield();
  timer.stop();
  EXPECT_TRUE(callback_done.load());
}

TEST(Timer, StopAndDestroyFromOwnCallbackReturnAtOnce) {
  Firings firings;
  std::unique_ptr<utils::timer::Periodic> timer;
  timer = std::make_unique<utils::timer::Periodic>(
      5,
      [&] {
        const auto begin = clock_type::now();
        timer->stop();
        // Waiting for its own callback would never return; a second is load, not waiting.
        EXPECT_LT(ms_between(begin, clock_type::now()), 1000);
        EXPECT_FALSE(timer->is_running());
        firings.fire();
      },
      "selfstop", false);
  timer->start();
  ASSERT_TRUE(firings.wait_for_count(1));
  EXPECT_FALSE(firings.wait_for_count(2, 50ms));

  Firings destroyed;
  auto owned = std::make_shared<std::unique_ptr<utils::timer::Periodic>>();
  *owned = std::make_unique<utils::timer::Periodic>(
      5,
      [owned, &destroyed]() {
        owned->reset();  // the timer object is gone; this thread finishes on its own
        destroyed.fire();
      },
      "selfdestroy", false);
  (*owned)->start();
  ASSERT_TRUE(destroyed.wait_for_count(1));
  EXPECT_FALSE(destroyed.wait_for_count(2, 50ms));
}

// A callback that stopped its own timer goes on running detached and may still call the timer:
// the destructor on another thread waits for it. The 300 ms only give a wrong destructor the time
// to return early; a right one never does, whatever the load.
TEST(Timer, DestroyWaitsForCallbackThatStoppedItsOwnRun) {
  std::atomic<bool> stopped{false}, released{false}, destroyed{false}, destroyed_in_callback{true};
  utils::timer::Periodic* timer = nullptr;
  timer = new utils::timer::Periodic(
      1,
      [&] {
        if (stopped.exchange(true)) return;
        timer->stop();  // this run is detached from here on
        const auto bound = clock_type::now() + 10s;
        while (!released && clock_type::now() < bound) std::this_thread::sleep_for(1ms);
        destroyed_in_callback = destroyed.load();
        (void)timer->is_running();
      },
      "detached", false);
  timer->start();
  while (!stopped) std::this_thread::yield();
  std::thread destroyer([&] {
    delete timer;
    destroyed = true;
  });
  const auto bound = clock_type::now() + 300ms;
  while (!destroyed && clock_type::now() < bound) std::this_thread::sleep_for(1ms);
  released = true;
  destroyer.join();
  EXPECT_FALSE(destroyed_in_callback.load());
}

TEST(Timer, DestroyIdleTimerReturnsAtOnce) {
  const auto begin = clock_type::now();
  { utils::timer::Periodic never(10000, [] {}, "never", false); }
  {
    utils::timer::Periodic stopped(10000, [] {}, "stopped", true);
    stopped.stop();
  }
  { utils::timer::Periodic running(10000, [] {}, "running", true); }
  // Far below the 10 s period any of them would wait for.
  EXPECT_LT(ms_between(begin, clock_type::now()), 3000);
}

TEST(Timer, ThreadIsNamedAfterTimer) {
  std::mutex mutex;
  std::string full, system;
  Firings firings;
  utils::timer::SingleShotTimer timer(
      1,
      [&] {
        std::lock_guard lock(mutex);
        full = utils::threading::thread_name();
        system = utils::threading::system_thread_name();
        firings.fire();
      },
      "proxy", true);
  ASSERT_TRUE(firings.wait_for_count(1));
  std::lock_guard lock(mutex);
  EXPECT_EQ(full, "(Single Shot Timer) proxy");
  EXPECT_EQ(system, "(Single Shot Ti");
}

// Run under TSan: restarts, stops, reads and destruction from several threads while callbacks
// restart, stop and read their own timers.
TEST(TimerStress, ConcurrentStartStopAndDestroy) {
  constexpr int kTimers = 4;
  // Set up before any timer runs and only read afterwards; callbacks keep calling their own timer
  // while it is being destroyed.
  std::array<utils::timer::Timer*, kTimers> timers{};
  std::atomic<long> fired{0};
  for (int i = 0; i < kTimers; ++i) {
    auto callback = [&timers, &fired, i] {
      ++fired;
      utils::timer::Timer* t = timers[i];
      switch (fired % 4) {
        case 0: t->start(); break;
        case 1: t->stop(); break;
        case 2: (void)t->is_running(); break;
        default: t->stop(); t->start(1); break;
      }
    };
    if (i % 2) timers[i] = new utils::timer::Periodic(1, callback, "p", false);
    else timers[i] = new utils::timer::SingleShotTimer(1, callback, "s", false);
  }
  for (auto* t : timers) t->start();
  std::atomic<bool> done{false};
  std::vector<std::thread> drivers;
  for (int d = 0; d < 3; ++d) {
    drivers.emplace_back([&, d] {
      std::mt19937 rng(d);
      while (!done) {
        utils::timer::Timer* t = timers[rng() % kTimers];
        switch (rng() % 3) {
          case 0: t->start(static_cast<std::int64_t>(rng() % 3)); break;
          case 1: t->stop(); break;
          default: (void)t->is_running(); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  done = true;
  for (auto& d : drivers) d.join();
  for (auto* t : timers) t->start(1);
  for (auto* t : timers) delete t;  // while their callbacks may be restarting them
  EXPECT_GT(fired.load(), 0);

  // Short-lived timers destroyed right after start, many times over.
  for (int i = 0; i < 200; ++i) {
    utils::timer::Periodic t(0, [&fired] { ++fired; }, "churn", true);
  }
}

}  // namespace
