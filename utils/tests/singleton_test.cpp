/*
 * Exercises two one-instance-per-type templates and a base class that hands out shared references
 * to itself. Service and Controller record their life cycle in static fields, which outlive each
 * instance so that tests can read them after a destroy. Slots and counters are shared by the whole
 * process, so a test that fills a slot empties it before it ends, and counters are zeroed before
 * they are compared. The exit tests run in child processes and report through stderr.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/object_oriented/util_singleton.h"
#include "utils/object_oriented/shared_object.h"
#include "utils/object_oriented/shared_singleton.h"

namespace {

using namespace std::chrono_literals;

struct Service : qorv::util::singleton<Service> {
  explicit Service(int v) : value(v) {}
  ~Service() override { instance_seen_in_destructor = instance(); }
  int value;
  // The non-null marker is never dereferenced. It lets the later nullptr check pass only if a
  // destructor ran and found the slot already empty.
  static inline Service* instance_seen_in_destructor = reinterpret_cast<Service*>(1);
};

TEST(Singleton, CreateKeepsFirstInstanceAndDestroyEmptiesFirst) {
  EXPECT_EQ(Service::instance(), nullptr);
  Service* first = Service::create(1);
  ASSERT_NE(first, nullptr);
  // The second argument is dropped: the same pointer comes back and value stays 1.
  EXPECT_EQ(Service::create(2), first);
  EXPECT_EQ(Service::instance()->value, 1);
  Service::destroy();
  EXPECT_EQ(Service::instance_seen_in_destructor, nullptr);
  EXPECT_EQ(Service::instance(), nullptr);
  Service::destroy();  // nothing to destroy
  EXPECT_EQ(Service::create(3)->value, 3);  // a new instance after destroy
  Service::destroy();
}

struct Controller : utils::object_oriented::SharedSingleton<Controller> {
  explicit Controller(int v) : value(v) { ++constructed; }
  ~Controller() override { ++destructed; }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  int value;
  // Atomic because the last shared_ptr may be released on a user thread, which then runs the
  // destructor there.
  static inline std::atomic<int> constructed{0}, destructed{0}, starts{0}, stops{0};
};

TEST(SharedSingleton, SecondCreateThrowsAndCreateAfterDestroyStartsAgain) {
  // Other tests bump these too. Assigning to an atomic yields a plain int, so the chain stores 0
  // in all four.
  Controller::constructed = Controller::starts = Controller::stops = Controller::destructed = 0;
  Controller::create(1);
  EXPECT_EQ(Controller::starts, 1);
  try {
    Controller::create(2);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Singleton instance already created.");
  }
  EXPECT_EQ(Controller::constructed, 1);  // nothing was constructed for the refused create
  EXPECT_EQ(Controller::instance().lock()->value, 1);
  Controller::destroy();
  EXPECT_EQ(Controller::stops, 1);
  EXPECT_EQ(Controller::destructed, 1);
  EXPECT_TRUE(Controller::instance().expired());
  Controller::destroy();  // no instance: nothing happens
  EXPECT_EQ(Controller::stops, 1);
  Controller::create(5);
  // One start from create(1), none from the refused create(2), one from create(5).
  EXPECT_EQ(Controller::starts, 2);
  Controller::destroy();
}

// The user holds its reference for 6 s, so destroy has to give up waiting: the accepted range is
// 950 ms to 5 s.
TEST(SharedSingleton, DestroyWaitsAboutOneSecondForAUserThenUserFrees) {
  Controller::destructed = 0;
  Controller::create(1);
  std::atomic<bool> holding{false};
  std::thread user([&] {
    auto held = Controller::instance().lock();
    // Set only after lock() has returned, so the main thread starts timing while a reference is
    // really held.
    holding = true;
    std::this_thread::sleep_for(6s);
  });
  while (!holding) std::this_thread::yield();
  const auto begin = std::chrono::steady_clock::now();
  Controller::destroy();
  const auto waited = std::chrono::steady_clock::now() - begin;
  // Far apart bounds: a loaded machine may be late, but never by the user's five extra seconds.
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 5000ms);
  EXPECT_EQ(Controller::destructed, 0);
  // The object is still alive here, so expired() reflects the emptied slot and not the end of the
  // object.
  EXPECT_TRUE(Controller::instance().expired());
  // The reference is dropped when the lambda ends, so the join puts the deletion before the next
  // check.
  user.join();
  EXPECT_EQ(Controller::destructed, 1);  // deleted by the last holder
}

TEST(SharedSingleton, DestroyReturnsAsSoonAsUsersLetGo) {
  Controller::create(1);
  std::atomic<bool> holding{false};
  std::thread user([&] {
    auto held = Controller::instance().lock();
    holding = true;
    std::this_thread::sleep_for(100ms);
  });
  while (!holding) std::this_thread::yield();
  const auto begin = std::chrono::steady_clock::now();
  Controller::destroy();
  // Must stay below the 950 ms that the previous test demands of a full wait, or an early return
  // could not be told from a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
  user.join();
}

// Under TSan: users on many threads lock and use the instance while the main thread destroys and
// recreates it.
TEST(SharedSingleton, StressUsersAcrossCreateAndDestroy) {
  std::atomic<bool> stop{false};
  std::atomic<long> uses{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] {
      while (!stop) {
        if (auto c = Controller::instance().lock()) {
          EXPECT_GE(c->value, 0);
          ++uses;
        }
        // A raw pointer keeps nothing alive, so it is only fetched and not dereferenced, unlike
        // the locked Controller.
        if (auto* s = Service::instance()) (void)s;
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    Controller::create(round);
    // Service is not destroyed inside the loop, so round 0 constructs it and later rounds get that
    // same instance back.
    Service::create(round);
    std::this_thread::sleep_for(1ms);
    Controller::destroy();
  }
  stop = true;
  for (auto& u : users) u.join();
  Service::destroy();
  EXPECT_GT(uses.load(), 0);
}

// Both templates keep their instance in one slot: one still there when the process exits is
// released then, and its destructor already finds the slot empty.
struct LeftOver : qorv::util::singleton<LeftOver> {
  ~LeftOver() override { std::fputs(instance() == nullptr ? "singleton: empty\n" : "singleton: set\n", stderr); }
};
struct SharedLeftOver : utils::object_oriented::SharedSingleton<SharedLeftOver> {
  ~SharedLeftOver() override {
    std::fputs(instance().expired() ? "shared: empty\n" : "shared: set\n", stderr);
  }
};

TEST(Singleton, AnInstanceLeftAtExitIsReleasedWithTheSlotEmpty) {
  // std::exit runs static destructors in the child, and the anchored pattern accepts no stderr
  // output besides the one message.
  EXPECT_EXIT(
      {
        LeftOver::create();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^singleton: empty\n$");
  EXPECT_EXIT(
      {
        SharedLeftOver::create();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^shared: empty\n$");
}

struct Node : utils::object_oriented::SharedObject<Node> {
  std::shared_ptr<Node> self() { return shared_from_this(); }
};

TEST(SharedObject, HandsOutSharedReferencesToItself) {
  auto node = std::make_shared<Node>();
  auto again = node->self();
  EXPECT_EQ(node.get(), again.get());
  // Both pointers share one control block. A second, independent owner would leave this count at 1
  // and delete the node twice.
  EXPECT_EQ(node.use_count(), 2);
}

}  // namespace
