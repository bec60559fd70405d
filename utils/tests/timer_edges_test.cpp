// The timer's destructor at the edges of its rule: it waits for a callback of its own earlier run
// whoever destroys it, another timer's callback included, and never for the callback it is called
// from.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "utils/timer/timer.h"
#include "test_support/command.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The timer that stopped its own run is destroyed from another timer's callback: the destructor
// waits for the detached callback all the same (only the callback calling the destructor is spared).
TEST(TimerEdges, DestroyedFromAnotherTimersCallbackItStillWaitsForItsOwnDetachedCallback) {
  std::atomic<bool> stopped{false}, released{false}, destroyed{false}, destroyed_in_callback{true};
  utils::timer::Periodic* detached = nullptr;
  detached = new utils::timer::Periodic(
      1,
      [&] {
        if (stopped.exchange(true)) return;
        detached->stop();  // this run is detached from here on
        const auto bound = clock_type::now() + 10s;
        while (!released && clock_type::now() < bound) std::this_thread::sleep_for(1ms);
        destroyed_in_callback = destroyed.load();
      },
      "detached", false);
  detached->start();
  while (!stopped) std::this_thread::yield();
  std::atomic<bool> once{false};
  utils::timer::Periodic destroyer(
      1,
      [&] {
        if (once.exchange(true)) return;
        delete detached;
        destroyed = true;
      },
      "destroyer", true);
  // The destroyer's callback is given time to return early, which it must not.
  const auto bound = clock_type::now() + 300ms;
  while (!destroyed && clock_type::now() < bound) std::this_thread::sleep_for(1ms);
  released = true;
  while (!destroyed) std::this_thread::sleep_for(1ms);
  destroyer.stop();
  EXPECT_FALSE(destroyed_in_callback.load());
}

// A timer destroyed from its own callback returns: it never waits for the callback calling it.
TEST(TimerEdges, DestroyedFromItsOwnCallbackReturns) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::atomic<bool> once{false};
  utils::timer::Periodic* self = nullptr;
  self = new utils::timer::Periodic(
      1,
      [&] {
        if (once.exchange(true)) return;
        delete self;
        done.set_value();
      },
      "self", false);
  self->start();
  // A destructor waiting for itself would never come back; a minute is far past any load.
  ASSERT_EQ(finished.wait_for(qorv::test::hung_bound()), std::future_status::ready);
}

}  // namespace
