/*
 * Checks which events a state machine accepts and the exact order in which it runs enter and exit
 * callbacks. Most tests build one fixture, a chain of five states whose callbacks append to a
 * shared vector, then feed it events and compare the vector and the current state. Nothing is
 * entered until start() is called, so tests clear the vector after it when only the later steps
 * matter. The last test uses two states and counters to show that callbacks do not overlap across
 * threads.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qorv_util/state_machine.h"

namespace {

using qorv::util::state;

// A machine with the life cycle of an endpoint; every callback appends to `trace`.
struct Lifecycle {
  // Declared before the machine so that it is destroyed after it: the callbacks the machine's
  // states hold write here.
  std::vector<std::string> trace;
  state machine;
  std::shared_ptr<state> init, starting, started, stopping, stopped;

  Lifecycle() {
    machine.set_on_enter(record("enter machine"));
    init = add("init");
    starting = add("starting");
    started = add("started");
    stopping = add("stopping");
    stopped = add("stopped");
    machine.add_transition(init, starting, "start");
    machine.add_transition(starting, started, "started");
    machine.add_transition(started, stopping, "stop");
    machine.add_transition(stopping, stopped, "stopped");
    // Only marks where start() will go; init's enter callback does not run yet.
    machine.set_initial_state(init);
  }

  // The callback keeps a copy of the text but a bare `this`, so a copied or moved Lifecycle would
  // still write to the first object's trace.
  std::function<void()> record(std::string what) {
    return [this, what] { trace.push_back(what); };
  }
  std::shared_ptr<state> add(const std::string& name) {
    return machine.add_state(name, record("enter " + name), record("exit " + name));
  }
};

TEST(StateMachine, EventsBeforeStartAreRefused) {
  Lifecycle m;
  EXPECT_FALSE(m.machine.process_event("start"));
  EXPECT_EQ(m.machine.current_state(), nullptr);
  EXPECT_TRUE(m.trace.empty());
}

TEST(StateMachine, TransitionExitsThenEnters) {
  Lifecycle m;
  m.machine.start();
  EXPECT_EQ(m.machine.current_state(), m.init.get());
  m.trace.clear();
  EXPECT_TRUE(m.machine.process_event("start"));
  EXPECT_EQ(m.trace, (std::vector<std::string>{"exit init", "enter starting"}));
  EXPECT_EQ(m.machine.current_state()->name(), "starting");
  // Unknown, empty and differently cased events change nothing.
  m.trace.clear();
  // "stop" is known to the machine but leaves from started, not from starting; "starte" below
  // shows that a prefix does not match.
  EXPECT_FALSE(m.machine.process_event("stop"));
  EXPECT_FALSE(m.machine.process_event(""));
  EXPECT_FALSE(m.machine.process_event("Started"));
  EXPECT_FALSE(m.machine.process_event("starte"));
  EXPECT_TRUE(m.trace.empty());
  EXPECT_EQ(m.machine.current_state(), m.starting.get());
}

TEST(StateMachine, FirstTransitionAddedWins) {
  Lifecycle m;
  m.machine.add_transition(m.init, m.stopped, "start");  // added after init -> starting
  m.machine.start();
  EXPECT_TRUE(m.machine.process_event("start"));
  EXPECT_EQ(m.machine.current_state(), m.starting.get());
}

TEST(StateMachine, SelfTransitionAndVanishedTargetChangeNothing) {
  Lifecycle m;
  m.machine.add_transition(m.init, m.init, "again");
  {
    // The local pointer is the only owner here, so the target is gone at the closing brace unless
    // the transition keeps it alive, which it must not.
    auto ghost = std::make_shared<state>("ghost", nullptr, nullptr);
    m.machine.add_transition(m.init, ghost, "haunt");
  }
  m.machine.start();
  m.trace.clear();
  // True means that a transition matched the event, not that the state changed.
  EXPECT_TRUE(m.machine.process_event("again"));
  EXPECT_TRUE(m.machine.process_event("haunt"));
  EXPECT_TRUE(m.trace.empty());
  EXPECT_EQ(m.machine.current_state(), m.init.get());
}

TEST(StateMachine, StartWithoutInitialStateLogsAndStaysUnstarted) {
  qorv::util_test::LogCapture log;
  state machine;
  machine.add_state("lonely");
  machine.start();
  EXPECT_EQ(machine.current_state(), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[error] can not start a state machine without initial state!\n");
}

TEST(StateMachine, StartAndRestartOrder) {
  Lifecycle m;
  m.machine.start();
  EXPECT_EQ(m.trace, (std::vector<std::string>{"enter machine", "enter init"}));
  // Leaves init first, so that restart has to exit a different state from the one it enters.
  m.machine.process_event("start");
  m.trace.clear();
  m.machine.restart();
  // The machine's own exit function is empty here; the rest follows in order.
  EXPECT_EQ(m.trace, (std::vector<std::string>{"exit starting", "enter machine", "enter init"}));
  EXPECT_EQ(m.machine.current_state(), m.init.get());
  m.trace.clear();
  m.machine.start();  // again: re-entered without any exit
  EXPECT_EQ(m.trace, (std::vector<std::string>{"enter machine", "enter init"}));
}

TEST(StateMachine, CallbackMayFeedTheSameMachine) {
  Lifecycle m;
  // Replaces the callback add() installed, hence the explicit push. The inner event runs on the
  // same thread inside the outer process_event call, so a non-recursive lock held across callbacks
  // would hang here.
  m.starting->set_on_enter([&] {
    m.trace.push_back("enter starting");
    EXPECT_EQ(m.machine.current_state(), m.starting.get());
    m.machine.process_event("started");
  });
  m.machine.start();
  m.machine.process_event("start");
  EXPECT_EQ(m.machine.current_state(), m.started.get());
}

TEST(StateMachine, EventsFromManyThreadsAreSerialised) {
  state machine;
  // Plain ints on purpose of the test: only the machine's own serialisation keeps the threads from
  // racing on them.
  int inside = 0;
  int overlaps = 0;
  int entries = 0;
  auto guard = [&] {
    if (++inside != 1) ++overlaps;
    ++entries;
    --inside;
  };
  auto a = machine.add_state("a", guard, guard);
  auto b = machine.add_state("b", guard, guard);
  machine.add_transition(a, b, "flip");
  machine.add_transition(b, a, "flip");
  machine.set_initial_state(a);
  machine.start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) machine.process_event("flip");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  // start() enters a once; each of the 4 * 2000 = 8000 flips then runs one exit and one enter,
  // giving 16001.
  EXPECT_EQ(entries, 1 + 2 * 8000);
  EXPECT_EQ(machine.current_state(), a.get());  // an even number of flips
}

}  // namespace
