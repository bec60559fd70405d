#include "router/queue_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv::router::test {
namespace {

TEST(queue_mutex_test, try_lock_fails_while_held_and_succeeds_once_let_go) {
  queue_mutex m;
  m.lock();
  bool taken = true;
  std::thread other([&] { taken = m.try_lock(); });
  other.join();
  EXPECT_FALSE(taken);
  m.unlock();
  ASSERT_TRUE(m.try_lock());
  m.unlock();
}

// Holders that give their processor away inside the lock outlast the waiters' spin, so waiters
// also go to sleep and must each be woken: a lost wake-up hangs the test, a broken exclusion loses
// increments.
TEST(queue_mutex_test, keeps_holders_apart_and_wakes_every_sleeping_waiter) {
  queue_mutex m;
  constexpr int threads = 6;
  constexpr int rounds = 4000;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard guard(m);
        if (inside.fetch_add(1) != 0) overlapped = true;
        const long seen = counter;
        if ((i + t) % 8 == 0) std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

}  // namespace
}  // namespace qorv::router::test
