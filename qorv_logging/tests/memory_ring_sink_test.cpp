#include <gtest/gtest.h>
#include <malloc.h>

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

std::string Cut(const std::string& kept, size_t whole) { return kept + " [cut: " + std::to_string(whole) + " bytes]"; }

// Texts a peer may make long: each kept whole up to its share and the ring's budget, cut and
// marked beyond them, and a slot's buffer given back when a short text takes the slot. One thread,
// so one shard, whose four slots are reused in turn.
TEST(MemoryRingSinkTest, LongTextsAreKeptWithinTheRecordShareAndTheRingBudget) {
  constexpr size_t kInline = 104;  // what a slot holds without a buffer
  auto ring = std::make_shared<MemoryRingSink>(4, 600);
  spdlog::logger logger("long", ring);
  logger.set_level(spdlog::level::trace);
  struct Step {
    std::string text;
    std::string kept;
    size_t textBytes;  // held in buffers after it
  };
  const std::string mark200 = " [cut: 200 bytes]";
  const std::vector<Step> steps = {
      {std::string(kInline, 'a'), std::string(kInline, 'a'), 0},
      {std::string(kInline + 1, 'b'), std::string(kInline + 1, 'b'), kInline + 1},
      {std::string(200, 'c'), std::string(200, 'c'), kInline + 201},
      {std::string(600 - kInline - 201, 'd'), std::string(600 - kInline - 201, 'd'), 600},  // the budget, to the byte
      // Spent: the slot of the first record has no buffer, so only what fits it is kept.
      {std::string(200, 'e'), Cut(std::string(kInline - mark200.size(), 'e'), 200), 600},
      // A short text gives the slot's buffer (105 bytes) back.
      {"f", "f", 600 - (kInline + 1)},
      // A text that fits the slot's own buffer needs nothing more.
      {std::string(150, 'g'), std::string(150, 'g'), 600 - (kInline + 1)},
      {std::string(kInline + 1 + 295, 'h'), std::string(kInline + 1 + 295, 'h'), 600 - (kInline + 1) - 295 + 400},
  };
  std::vector<std::string> kept;
  for (size_t i = 0; i < steps.size(); ++i) {
    logger.info(steps[i].text);
    kept.push_back(steps[i].kept);
    const std::vector<std::string> expected(kept.end() - std::min<size_t>(kept.size(), 4), kept.end());
    EXPECT_EQ(Payloads(*ring), expected) << "after step " << i;
    EXPECT_EQ(ring->text_bytes(), steps[i].textBytes) << "after step " << i;
    EXPECT_LE(ring->text_bytes(), 600u);
  }

  // One record's share, with the budget to spare: the share whole, one byte more cut and marked,
  // never within a character.
  auto roomy = std::make_shared<MemoryRingSink>(8);
  spdlog::logger wide("wide", roomy);
  wide.set_level(spdlog::level::trace);
  const size_t share = MemoryRingSink::kKeptTextBytes;
  const std::string mark = " [cut: " + std::to_string(share + 1) + " bytes]";
  std::string accents;
  while (accents.size() < share + 1) accents += "\xC3\xA9";  // U+00E9, two bytes
  accents.resize(share + 1);
  accents.back() = 'x';
  struct Share {
    std::string text;
    std::string kept;
  };
  const size_t keptAccents = (share - mark.size()) / 2 * 2;
  const std::vector<Share> shares = {
      {std::string(share, 's'), std::string(share, 's')},
      {std::string(share + 1, 't'), std::string(share - mark.size(), 't') + mark},
      {accents, accents.substr(0, keptAccents) + mark},
      // No character begins after the first byte: none is kept in part.
      {"\xF0" + std::string(share, '\x80'), mark},
      // Cut to what a slot holds without a buffer, to the byte.
      {std::string(kInline - mark.size(), 'u') + "\xF0" + std::string(share - (kInline - mark.size()), '\x80'),
       std::string(kInline - mark.size(), 'u') + mark},
  };
  for (const Share& c : shares) {
    // Logged as it is: a format string must be whole UTF-8.
    wide.log(spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(c.text));
    EXPECT_EQ(Payloads(*roomy, 1), std::vector<std::string>{c.kept}) << c.text.size() << " bytes";
  }
}

// Bytes the allocator has handed out and not had back, all threads together.
size_t Allocated() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A slot given a short text frees its buffer, not only its count against the budget.
TEST(MemoryRingSinkTest, ShortTextsFreeTheBuffersOfTheLongOnes) {
  constexpr size_t kSlots = 64;
  constexpr size_t kLong = MemoryRingSink::kKeptTextBytes;
  auto ring = std::make_shared<MemoryRingSink>(kSlots);
  spdlog::logger logger("free", ring);
  logger.set_level(spdlog::level::trace);
  const auto fill = [&](size_t size) {
    for (size_t i = 0; i < kSlots; ++i) logger.info(std::string(size, 'l'));
  };
  fill(1);  // the slots themselves
  const size_t before = Allocated();
  fill(kLong);
  const size_t holding = Allocated();
  fill(1);
  const size_t after = Allocated();
  EXPECT_EQ(ring->text_bytes(), 0u);
  if (holding < before + kSlots * kLong) GTEST_SKIP() << "the allocator's counts do not show the buffers";
  EXPECT_LT(after, before + kSlots * kLong / 4) << "the buffers outlived their texts";
}

// Writers of long texts on more threads than shards, against a small budget: the budget is never
// overdrawn and every record read is its text, whole or cut and marked.
TEST(MemoryRingSinkTest, ConcurrentLongTextsNeverOverdrawTheBudget) {
  constexpr size_t kBudget = 64 * 1024;
  constexpr int kThreads = 12;
  constexpr int kPerThread = 3000;
  auto ring = std::make_shared<MemoryRingSink>(50, kBudget);
  spdlog::logger logger("budget", ring);
  logger.set_level(spdlog::level::trace);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<size_t> mostHeld{0};
  const auto textOf = [](int thread, int i) {
    return "thread " + std::to_string(thread) + " record " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 500, '.');
  };
  std::thread reader([&] {
    while (!done.load()) {
      size_t held = ring->text_bytes();
      if (held > mostHeld.load()) mostHeld = held;
      for (const std::string& text : Payloads(*ring)) {
        int thread = -1;
        int i = -1;
        if (std::sscanf(text.c_str(), "thread %d record %d", &thread, &i) != 2) {
          ++bad;
          continue;
        }
        const std::string whole = textOf(thread, i);
        const std::string mark = " [cut: " + std::to_string(whole.size()) + " bytes]";
        const bool cut = text.size() > mark.size() && text.compare(text.size() - mark.size(), mark.size(), mark) == 0 &&
                         whole.compare(0, text.size() - mark.size(), text, 0, text.size() - mark.size()) == 0;
        if (text != whole && !cut) ++bad;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger.info(textOf(t, i));
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(mostHeld.load(), kBudget);
  EXPECT_LE(ring->text_bytes(), kBudget);
}

}  // namespace
}  // namespace qorv::logging
