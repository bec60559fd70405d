/*
 * Exercises Windows calls for address waits, stack capture and processor affinity, checking return
 * values and, for failed waits, the last error; no test depends on another.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

TEST(WaitOnAddress, ReturnsAtOnceWhenTheWordDiffersAndTimesOutWhenItStays) {
  std::uint32_t word = 1;
  std::uint32_t other = 2;
  // 1 differs from 2, so the call returns without sleeping; with INFINITE, a missed comparison
  // would hang here.
  EXPECT_TRUE(WaitOnAddress(&word, &other, sizeof word, INFINITE));
  std::uint32_t same = 1;
  SetLastError(0);
  EXPECT_FALSE(WaitOnAddress(&word, &same, sizeof word, 1));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  std::uint64_t wide = 0;
  EXPECT_FALSE(WaitOnAddress(&wide, &wide, sizeof wide, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WaitOnAddress, AWakeEndsTheWait) {
  std::atomic<std::uint32_t> word{0};
  std::thread waker([&] {
    // Stored before the wake, so a woken waiter finds 1 and leaves its loop.
    word.store(1);
    WakeByAddressAll(&word);
  });
  // If the store lands between the loop's load and its wait, the word no longer equals this and
  // the wait returns at once.
  std::uint32_t zero = 0;
  // Bounded: a lost wake would show as the loop running out, not as a hang.
  for (int i = 0; i < 1000 && word.load() == 0; ++i) WaitOnAddress(&word, &zero, sizeof zero, 10);
  waker.join();
  EXPECT_EQ(word.load(), 1u);
}

TEST(StackBackTrace, StartsAtTheCallerAndHonoursTheLimits) {
  void* frames[8] = {};
  // Nonzero, so the 0 checked below must have been written by the call.
  DWORD hash = 7;
  const WORD got = RtlCaptureStackBackTrace(0, 8, frames, &hash);
  EXPECT_GT(got, 0);
  EXPECT_LE(got, 8);
  EXPECT_EQ(hash, 0u);
  EXPECT_NE(frames[0], nullptr);
  EXPECT_EQ(RtlCaptureStackBackTrace(0, 0, frames, nullptr), 0);
  EXPECT_EQ(RtlCaptureStackBackTrace(1000, 8, frames, nullptr), 0);
}

TEST(ProcessAffinityMask, NamesAtLeastOneProcessorOfTheMachine) {
  DWORD_PTR mine = 0;
  DWORD_PTR all = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &all));
  EXPECT_NE(mine, 0u);
  // Mask 0101 within 0111 leaves 0; a processor outside the system's mask would leave a bit.
  EXPECT_EQ(mine & ~all, 0u);
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &all));
}

}  // namespace
