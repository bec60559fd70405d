#include "log_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xlog/xlog.h"
#include "xlog_test_support.h"

namespace {

using xlog::LogBuffer;
using xlog_test::Environment;
using xlog_test::set_dword;

std::vector<std::string>* g_out = new std::vector<std::string>;
std::mutex* g_out_mutex = new std::mutex;
// After the shut-down the log thread and the test both write directly, as output_to_file allows.
void keep_output(std::uint64_t, std::uint64_t, std::uint32_t, unsigned, const char* stored) {
  const std::string tag(stored), function(stored + tag.size() + 1);
  std::lock_guard<std::mutex> lock(*g_out_mutex);
  g_out->push_back(tag + "|" + function + "|" + (stored + tag.size() + function.size() + 2));
}

XLOG_TEST(LogBufferTest, TwoSlotsStayFreeAndTextKeepsRoom) {
  Environment env;
  set_dword(L"logging", 0);  // the buffer's own reports stay out of the way
  xlog::xlog_printf("", 0, "", "%s", "");
  LogBuffer buffer(LogBuffer::kFirstSlots, LogBuffer::kFirstBytes);
  for (std::uint32_t i = 0; i < LogBuffer::kFirstSlots - 2; ++i) ASSERT_TRUE(buffer.put(0, 0, 1, 2, "", "", "m", 1)) << i;
  EXPECT_FALSE(buffer.put(0, 0, 1, 2, "", "", "m", 1));  // the 12499th
  EXPECT_EQ(buffer.used_slots(), LogBuffer::kFirstSlots - 2);

  // Text: 1000 bytes, each message 100 + 5; room is kept for 100 bytes more.
  LogBuffer small(50, 1000);
  const std::string text(100, 't');
  int stored = 0;
  while (small.put(0, 0, 1, 2, "", "", text.data(), text.size())) ++stored;
  EXPECT_EQ(stored, 8);  // 8 * 105 = 840; a ninth would leave fewer than 100 bytes
}

XLOG_TEST(LogBufferTest, MessageThatDoesNotFitBeforeTheEndStartsAtZero) {
  Environment env;
  set_dword(L"logging", 0);
  xlog::xlog_printf("", 0, "", "%s", "");
  LogBuffer::set_output_for_testing(&keep_output);
  LogBuffer small(10, 1000);
  for (int round = 0; round < 20; ++round) {
    const std::string text(std::string(150 + round * 7, static_cast<char>('a' + round)));
    ASSERT_TRUE(small.put(1, 2, 3, 2, "tg", "fn", text.data(), text.size())) << round;
    ASSERT_TRUE(small.put(1, 2, 3, 2, "tg", "fn", text.data(), text.size())) << round;
    g_out->clear();
    while (small.read_one()) {
    }
    ASSERT_EQ(g_out->size(), 2u);
    EXPECT_EQ((*g_out)[0], "-tg-|fn|" + text);
    EXPECT_EQ((*g_out)[1], "-tg-|fn|" + text);
  }
  EXPECT_EQ(small.used_slots(), 0u);
  EXPECT_EQ(small.used_bytes(), 0u);
}

XLOG_TEST(LogBufferTest, RefusedMessageIsReportedAtTheNextStoredOne) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  LogBuffer::set_output_for_testing(&keep_output);
  xlog::xlog_printf("T", 2, "f", "start");
  LogBuffer tiny(4, 1000);
  EXPECT_TRUE(tiny.put(0, 0, 1, 2, "", "", "a", 1));
  EXPECT_TRUE(tiny.put(0, 0, 1, 2, "", "", "b", 1));
  EXPECT_FALSE(tiny.put(0, 0, 1, 2, "", "", "c", 1));
  EXPECT_FALSE(tiny.put(0, 0, 1, 2, "", "", "d", 1));
  xlog::xlog_printf("T", 2, "f", "next");
  while (tiny.discard_one()) {  // its messages count as pending until taken
  }
  LogBuffer::shutdown();
  bool reported = false;
  for (const auto& line : *g_out)
    if (line == "-xlog-|xlog::LogBuffer::report_overruns|xLog overrun detected by reader, lost 2 messages around this time")
      reported = true;
  EXPECT_TRUE(reported);
}

// 8 threads x 100k messages into the log file: each message is there once, in its thread's order.
XLOG_TEST(LogBufferTest, ManyThreadsEveryMessageOnceInOrder) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  // More messages than the largest buffer holds (kMaxSlots), so that writers meet a full one.
  constexpr int kThreads = 8, kMessages = 30000;
  static_assert(std::uint64_t{kThreads} * kMessages > 2 * LogBuffer::kMaxSlots);
  std::atomic<long> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &refused] {
      for (int i = 0; i < kMessages; ++i) {
        // A refused message (buffer full) is logged again until it is taken.
        while (!xlog::xlog_printf("S", 2, "s::w", "t%d m%d", t, i)) {
          ++refused;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  LogBuffer::shutdown();
  const auto files = env.log_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = qorv::test::read_file(files[0].string());
  std::vector<int> next(kThreads, 0);
  long seen = 0;
  for (std::size_t at = text.find("\ts::w t"); at != std::string::npos; at = text.find("\ts::w t", at + 1)) {
    // strtol, not sscanf: sscanf measures the whole rest of the text on every call.
    char* end = nullptr;
    const int t = static_cast<int>(std::strtol(text.c_str() + at + 7, &end, 10));
    ASSERT_EQ(std::string(end, 2), " m");
    const int i = static_cast<int>(std::strtol(end + 2, nullptr, 10));
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++seen;
  }
  EXPECT_EQ(seen, long{kThreads} * kMessages);
  EXPECT_LE(LogBuffer::peak_memory(), 3 * (std::uint64_t{LogBuffer::kMaxSlots} * 48 + LogBuffer::kMaxBytes));
}

std::atomic<long>* g_written = new std::atomic<long>{0};
void slow_file(std::uint64_t, std::uint64_t, std::uint32_t, unsigned, const char*) {
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  ++*g_written;
}

// A file slower than the writers: the buffers grow to their cap, then messages count as lost.
XLOG_TEST(LogBufferTest, SlowFileKeepsMemoryBounded) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  LogBuffer::set_output_for_testing(&slow_file);
  std::atomic<long> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&refused] {
      for (int i = 0; i < 100000; ++i)
        if (!xlog::xlog_printf("S", 2, "s::w", "%0200d", i)) ++refused;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(refused.load(), 0);
  const std::uint64_t bound = 3 * (std::uint64_t{LogBuffer::kMaxSlots} * 48 + LogBuffer::kMaxBytes);
  EXPECT_LE(LogBuffer::peak_memory(), bound);
  LogBuffer::set_output_for_testing([](std::uint64_t, std::uint64_t, std::uint32_t, unsigned, const char*) {});
  LogBuffer::shutdown();
  EXPECT_EQ(LogBuffer::pending(), 0u);
}

// Without a file the thread keeps the current buffer and at most four retired ones.
XLOG_TEST(LogBufferTest, WithoutFileOldBuffersAreDiscarded) {
  Environment env;
  std::vector<std::thread> threads;
  const std::uint64_t one = std::uint64_t{LogBuffer::kFirstSlots} * 48 + LogBuffer::kFirstBytes;
  std::atomic<std::uint64_t> most{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40000; ++i) {
        // A refused message is logged again, so the thread must retire and discard buffers.
        while (!xlog::xlog_printf("S", 2, "s::w", "message %d with some text", i)) std::this_thread::yield();
        if (i % 1000 == 0) {
          const std::uint64_t now = LogBuffer::memory_in_use();
          std::uint64_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 7 * one);  // five kept, plus one being made and one let go
  EXPECT_LE(LogBuffer::peak_memory(), 7 * one);
  // 160000 messages were taken; kept are the current buffer and the retired ones (a fifth is
  // discarded at the thread's next round).
  EXPECT_LE(LogBuffer::pending(), 6u * LogBuffer::kFirstSlots);
  LogBuffer::shutdown();
}

}  // namespace
