/*
 * Checks the life of a Timer: set a callback, start it with a delay, let it fire once, then stop
 * it before the next start. Callbacks run on the timer's own thread, so the tests wait on a
 * Counter or an Event rather than sleep.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "concurrent/delayed_job_timer.h"
#include "test_helpers.h"

namespace qorv::concurrent {
namespace {

using test::Counter;
using test::Event;

// Turns the outcome of a start into text, so that success compares as the empty string.
std::string startError(Timer& timer, int64_t delay) {
  try {
    timer.start(delay);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

TEST(TimerTest, FiresOncePerArmingAndMustBeStoppedBeforeItIsArmedAgain) {
  Timer timer;
  Counter fired;
  timer.setCallback([&] { fired.add(); });
  EXPECT_EQ(startError(timer, 0), "");
  // The refusal is the same before and after the expiry, so this check doesn't depend on how fast
  // the timer's thread is.
  EXPECT_EQ(startError(timer, 0), "Timer already started") << "armed or fired";
  fired.waitFor(1);
  EXPECT_EQ(startError(timer, 0), "Timer already started") << "fired, not stopped";
  timer.stop();
  // A negative delay is accepted and fires just as 0 does.
  EXPECT_EQ(startError(timer, -10), "") << "a stopped timer starts again at once";
  fired.waitFor(2);
  timer.stop();
  EXPECT_EQ(fired.value(), 2u);
}

TEST(TimerTest, StopDisarmsAndDestructionDoesNotWaitForTheDelay) {
  Counter fired;
  {
    Timer timer;
    timer.setCallback([&] { fired.add(); });
    timer.start(3600000);
    timer.stop();
    // Armed again so that the destructor meets a timer with an hour still to run.
    timer.start(3600000);
  }
  EXPECT_EQ(fired.value(), 0u);
}

TEST(TimerTest, CallbackMayStopAndReArmItsOwnTimer) {
  Timer timer;
  Counter fired;
  timer.setCallback([&] {
    fired.add();
    // Runs one and two arm the timer again; the third sees a count of 3 and leaves it, so the
    // total ends at three.
    if (fired.value() < 3) {
      timer.stop();  // on the timer's own thread: left to end by itself
      timer.start(0);
    }
  });
  timer.start(0);
  fired.waitFor(3);
  timer.stop();
  EXPECT_EQ(fired.value(), 3u);
}

TEST(TimerTest, AThrowingCallbackIsReportedNotFatal) {
  test::ScopedCapture capture;
  Timer timer;
  Event done;
  timer.setCallback([&] {
    // Must come before the throw, or the wait below would never end.
    done.notify();
    throw std::runtime_error("tick");
  });
  timer.start(0);
  done.wait();
  timer.stop();  // joins the thread, so the report is written
  EXPECT_TRUE(capture.sink->contains("ERROR  : Timer: callback failed (tick)"));
}

}  // namespace
}  // namespace qorv::concurrent
