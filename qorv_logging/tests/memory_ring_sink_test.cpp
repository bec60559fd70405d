#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "qorv_logging/memory_ring_sink.h"

namespace qorv::logging {
namespace {

std::vector<std::string> Payloads(MemoryRingSink& ring, size_t limit = 0) {
  std::vector<std::string> texts;
  for (const auto& record : ring.last_raw(limit)) texts.emplace_back(record.payload.data(), record.payload.size());
  return texts;
}

TEST(MemoryRingSinkTest, KeepsTheLastRecordsInOrderWithinItsBound) {
  struct Case {
    size_t capacity;
    int written;
    size_t limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {5, 3, 0, {"r1", "r2", "r3"}},
      {5, 12, 0, {"r8", "r9", "r10", "r11", "r12"}},
      {5, 12, 2, {"r11", "r12"}},
      {5, 12, 9, {"r8", "r9", "r10", "r11", "r12"}},
      {1, 4, 0, {"r4"}},
      {0, 4, 0, {}},
  };
  for (const Case& c : cases) {
    auto ring = std::make_shared<MemoryRingSink>(c.capacity);
    spdlog::logger logger("ring", ring);
    logger.set_level(spdlog::level::trace);
    for (int i = 1; i <= c.written; ++i) logger.info("r{}", i);
    EXPECT_EQ(Payloads(*ring, c.limit), c.expected) << "capacity " << c.capacity << ", " << c.written << " written";
  }
}

TEST(MemoryRingSinkTest, FormatsWithItsPatternAndKeepsRecordsLoggedFromAnotherRecord) {
  auto ring = std::make_shared<MemoryRingSink>(4);
  spdlog::logger logger("fmt", ring);
  logger.set_level(spdlog::level::trace);
  ring->set_pattern("%n|%l|%v");
  logger.warn("first {}", 1);
  logger.debug(std::string(600, 'x'));  // longer than a record's own buffer
  EXPECT_EQ(ring->last_formatted(), (std::vector<std::string>{"fmt|warning|first 1\n", "fmt|debug|" + std::string(600, 'x') + "\n"}));
  // The controller carries records over from a retired ring this way.
  auto next = std::make_shared<MemoryRingSink>(4);
  for (const auto& record : ring->last_raw()) next->log(record);
  EXPECT_EQ(Payloads(*next), (std::vector<std::string>{"first 1", std::string(600, 'x')}));
}

// Writers on several threads with a reader taking snapshots meanwhile: every snapshot keeps each
// thread's order, holds whole texts only and never more than the bound.
TEST(MemoryRingSinkTest, ConcurrentWritersKeepEachThreadsOrderAndTheBound) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  for (size_t capacity : {size_t{1}, size_t{3}, size_t{1000}}) {
    auto ring = std::make_shared<MemoryRingSink>(capacity);
    spdlog::logger logger("mt", ring);
    logger.set_level(spdlog::level::trace);
    std::atomic<bool> done{false};
    std::atomic<int> badSnapshots{0};
    const auto check = [&](const std::vector<std::string>& texts) {
      if (texts.size() > capacity) return false;
      std::map<int, int> lastOf;
      for (const std::string& text : texts) {
        int thread = -1;
        int number = -1;
        // A torn copy would not read back as exactly this shape.
        if (std::sscanf(text.c_str(), "thread %d record %d", &thread, &number) != 2) return false;
        if (text != "thread " + std::to_string(thread) + " record " + std::to_string(number) + std::string(40, '.'))
          return false;
        auto [it, fresh] = lastOf.try_emplace(thread, number);
        if (!fresh && it->second >= number) return false;
        it->second = number;
      }
      return true;
    };
    std::thread reader([&] {
      while (!done.load()) {
        if (!check(Payloads(*ring))) ++badSnapshots;
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) logger.info("thread {} record {}{}", t, i, std::string(40, '.'));
      });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    const std::vector<std::string> final = Payloads(*ring);
    EXPECT_EQ(badSnapshots.load(), 0) << "capacity " << capacity;
    EXPECT_TRUE(check(final)) << "capacity " << capacity << ": " << (final.empty() ? "" : final.front());
    EXPECT_EQ(final.size(), capacity);
  }
}

// A slot rewritten with texts of every length and from loggers of different names gives back each
// record as written: the name of its own logger, its whole text.
TEST(MemoryRingSinkTest, SlotsRewrittenWithLongAndShortTextsFromSeveralLoggers) {
  auto ring = std::make_shared<MemoryRingSink>(2);
  ring->set_pattern("%n|%v");
  spdlog::logger first("first", ring);
  spdlog::logger second("second", ring);
  first.set_level(spdlog::level::trace);
  second.set_level(spdlog::level::trace);
  const std::vector<size_t> lengths = {600, 3, 104, 105, 700, 0, 2000, 1};
  std::vector<std::string> written;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string text(lengths[i], static_cast<char>('a' + i));
    spdlog::logger& logger = i % 3 == 0 ? first : second;
    logger.info(text);
    written.push_back(logger.name() + "|" + text + "\n");
    const std::vector<std::string> expected(written.end() - std::min<size_t>(written.size(), 2), written.end());
    EXPECT_EQ(ring->last_formatted(), expected) << "after record " << i;
  }
}

// Threads that end give their place back to later ones; records of many short-lived threads, two
// at a time, all stay, each thread's in order.
TEST(MemoryRingSinkTest, ShortLivedThreadsKeepTheirRecordsInOrder) {
  constexpr int kThreads = 24;
  constexpr int kPerThread = 50;
  auto ring = std::make_shared<MemoryRingSink>(kThreads * kPerThread);
  spdlog::logger logger("short", ring);
  logger.set_level(spdlog::level::trace);
  for (int t = 0; t < kThreads; t += 2) {
    std::thread a([&, t] { for (int i = 0; i < kPerThread; ++i) logger.info("thread {} record {}", t, i); });
    std::thread b([&, t] { for (int i = 0; i < kPerThread; ++i) logger.info("thread {} record {}", t + 1, i); });
    a.join();
    b.join();
  }
  std::map<int, int> next;
  for (const std::string& text : Payloads(*ring)) {
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d record %d", &thread, &number), 2) << text;
    EXPECT_EQ(number, next[thread]) << text;
    next[thread] = number + 1;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
  for (const auto& [thread, count] : next) EXPECT_EQ(count, kPerThread) << "thread " << thread;
}

}  // namespace
}  // namespace qorv::logging
