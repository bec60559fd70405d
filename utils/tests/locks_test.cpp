/*
 * Exercises the reader/writer locks and reference counters of two families, utils::threading and
 * qorv::util, mostly by running one template body over both. Compile-time checks first settle what
 * may not be copied or mixed. The threaded tests then use atomics to learn when threads are in
 * place, and check that waiters stay until zero, that readers share while a writer excludes, and
 * that a waiting writer is not held off. Where a thread must still be blocked, a short sleep comes
 * first: a slow machine may hide a fault there but cannot fail a correct lock.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "utils/threading/util_reference_counter.h"
#include "utils/threading/util_rw_lock.h"
#include "utils/threading/reference_counter.h"
#include "utils/threading/rw_lock.h"
#include "test_support/command.h"

namespace {

using namespace std::chrono_literals;

// A copied lock would have a state of its own, so holding the copy would keep nobody out of the
// original.
static_assert(!std::is_copy_constructible_v<utils::threading::RWLock>);
static_assert(!std::is_copy_assignable_v<utils::threading::ReferenceCounter>);
static_assert(!std::is_copy_constructible_v<qorv::util::rw_lock>);
// The guards and the holder have nothing but a pointer: only the one non-copyable base, under
// either family's name, keeps them from being copied.
static_assert(!std::is_copy_constructible_v<utils::threading::ReaderLockGuard>);
static_assert(!std::is_copy_assignable_v<qorv::util::writer_lock_guard>);
static_assert(!std::is_copy_constructible_v<qorv::util::reference_holder>);
// The two families are separate types: a guard of one cannot take a lock of the other.
static_assert(!std::is_constructible_v<utils::threading::ReaderLockGuard, qorv::util::rw_lock&>);
static_assert(!std::is_constructible_v<qorv::util::writer_lock_guard, utils::threading::RWLock&>);

// Returns void because FAIL returns from the function it stands in. An exception of another type
// is not caught here and fails the calling test.
template <class Counter>
void expect_decrement_past_zero(Counter& counter) {
  try {
    counter.decrement();
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Attempt to decrement past zero.");
  }
}

// The count goes 0, refused, 0, 1, 0. Had the refused call left it at -1, the increment would only
// bring it back to 0 and the next decrement would throw.
TEST(ReferenceCounter, DecrementPastZeroThrowsAndKeepsZero) {
  utils::threading::ReferenceCounter counter;
  expect_decrement_past_zero(counter);
  EXPECT_TRUE(counter.waitForZeroFor(0ms));
  counter.increment();
  EXPECT_NO_THROW(counter.decrement());
  EXPECT_TRUE(counter.waitForZeroFor(0ms));

  qorv::util::reference_counter other;
  expect_decrement_past_zero(other);
  other.increment();
  EXPECT_NO_THROW(other.decrement());
}

TEST(ReferenceCounter, TimedWaitWithZeroOrNegativeOnlyTests) {
  utils::threading::ReferenceCounter counter;
  EXPECT_TRUE(counter.waitForZeroFor(0ms));
  counter.increment();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(counter.waitForZeroFor(0ms));
  EXPECT_FALSE(counter.waitForZeroFor(-5ms));
  // One second is a generous bound: it only has to show that neither call blocked, without failing
  // on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(ReferenceCounter, TimedWaitTimesOutThenSeesZero) {
  utils::threading::ReferenceCounter counter;
  counter.increment();
  EXPECT_FALSE(counter.waitForZeroFor(30ms));
  std::thread t([&] { counter.decrement(); });
  // The current time plus this maximum does not fit the clock's range, and an overflowed deadline
  // could lie in the past and end the wait with false. The decrement may come before or during the
  // wait; both must give true.
  EXPECT_TRUE(counter.waitForZeroFor(std::chrono::milliseconds::max()));  // saturating deadline
  t.join();
}

// The two counter names count through one body; what a waiter sees is checked under both.
void wait_for_zero(utils::threading::ReferenceCounter& counter) { counter.waitForZero(); }
// Overloads give the two differently named members one name, so that the template below can call
// either.
void wait_for_zero(qorv::util::reference_counter& counter) { counter.wait_for_zero(); }

template <class Counter>
void waits_on_until_zero() {
  Counter counter;
  wait_for_zero(counter);  // zero: returns at once
  // Two counts are needed so that the first decrement leaves 1: a waiter that returned on any
  // decrement, without testing for zero, would set done too early.
  counter.increment();
  counter.increment();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait_for_zero(counter);
    done = true;
  });
  counter.decrement();  // wakes the waiter, which must wait on
  std::this_thread::sleep_for(20ms);  // must expire
  EXPECT_FALSE(done.load());
  counter.decrement();
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST(ReferenceCounter, WaitForZeroReturnsWhenAnotherThreadDecrements) {
  waits_on_until_zero<utils::threading::ReferenceCounter>();
  waits_on_until_zero<qorv::util::reference_counter>();
}

TEST(ReferenceHolder, CopiesHoldOneCountUntilTheLastGoes) {
  qorv::util::reference_counter counter;
  auto first = counter.make_reference_holder();
  auto second = first;
  // Only one of the two holders goes, so the count must stay above zero and the waiter must stay
  // blocked.
  first.reset();
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    counter.wait_for_zero();
    EXPECT_TRUE(released.load());
  });
  std::this_thread::sleep_for(20ms);
  // Set before the last holder goes, so a waiter let through by the first reset would find it
  // still false.
  released = true;
  second.reset();
  waiter.join();
  // The count is back at 0: a bare decrement throws.
  EXPECT_THROW(counter.decrement(), std::out_of_range);
}

template <class Lock, class Reader, class Writer>
void readers_share_writer_excludes() {
  Lock lock;
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      Reader guard(lock);
      const int now = ++inside;
      int seen = max_inside.load();
      // Raises max_inside to now unless it is already as high. A failed exchange reloads seen, so
      // the loop ends once this thread has stored its value or another has stored one at least as
      // large.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      while (!release.load()) std::this_thread::yield();
      // Runs before the guard is released, so a writer let in after the last reader must read 0.
      --inside;
    });
  }
  while (max_inside.load() < kReaders) std::this_thread::yield();  // all readers hold it at once
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    Writer guard(lock);
    EXPECT_EQ(inside.load(), 0);
    writer_in = true;
  });
  std::this_thread::sleep_for(20ms);  // must expire
  EXPECT_FALSE(writer_in.load());
  release = true;
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_TRUE(writer_in.load());
}

TEST(RWLock, ManyReadersThenOneWriter) {
  readers_share_writer_excludes<utils::threading::RWLock, utils::threading::ReaderLockGuard,
                                utils::threading::WriterLockGuard>();
  readers_share_writer_excludes<qorv::util::rw_lock, qorv::util::reader_lock_guard,
                                qorv::util::writer_lock_guard>();
}

// A writer waiting for the lock is let in before new readers: overlapping readers, who between
// them always hold the lock, do not hold a writer off.
template <class Lock, class Reader, class Writer>
std::chrono::steady_clock::duration writer_wait_among_readers() {
  Lock lock;
  constexpr int kReaders = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  // Bounds the test if the writer is held off: the readers stop at this time, the writer gets in,
  // and the long wait is reported instead of a hang.
  const auto give_up = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
        Reader guard(lock);
        // Counts each reader once, while it holds the lock, so the writer asks only after all
        // eight have been inside.
        if (!counted) counted = (++started, true);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();
  const auto asked = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  {
    Writer guard(lock);
    // Taken while the guard is still held, so the time to release the lock is not counted.
    waited = std::chrono::steady_clock::now() - asked;
  }
  // The writer's scope has to be closed by now: readers blocked on the lock could not see stop,
  // and the joins would not return.
  stop = true;
  for (auto& r : readers) r.join();
  return waited;
}

TEST(RWLock, WaitingWriterGoesBeforeNewReaders) {
  const auto utils_wait = writer_wait_among_readers<utils::threading::RWLock, utils::threading::ReaderLockGuard,
                                                    utils::threading::WriterLockGuard>();
  EXPECT_LT(utils_wait, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(utils_wait).count() << " ms";
  const auto util_wait = writer_wait_among_readers<qorv::util::rw_lock, qorv::util::reader_lock_guard,
                                                   qorv::util::writer_lock_guard>();
  EXPECT_LT(util_wait, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(util_wait).count() << " ms";
}

// The two fields change one after the other, so their sum is 1 for a moment inside the writer's
// section; a reader let in then would see it.
TEST(RWLock, StressWritersKeepInvariant) {
  struct Account {
    utils::threading::RWLock lock;
    long a = 0, b = 0;  // guarded by lock
  } account;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        {
          utils::threading::WriterLockGuard guard(account.lock);
          ++account.a;
          --account.b;
        }
        // Taken only after the writer guard's block has ended, since a thread asking for the read
        // lock while it holds the write lock would wait on itself.
        utils::threading::ReaderLockGuard guard(account.lock);
        EXPECT_EQ(account.a + account.b, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads add 2000 each; a lost update would leave less. With all threads joined, no guard
  // is needed to read it.
  EXPECT_EQ(account.a, 8000);
}

}  // namespace
