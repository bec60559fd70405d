#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "utils/log.h"
#include "test_support/command.h"

namespace {

struct Line {
  spdlog::level::level_enum level;
  std::string text;
  std::string function;
  int line;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                     msg.source.funcname ? msg.source.funcname : "", msg.source.line});
  }
  void flush_() override {}
};

class DefaultLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    sink_ = std::make_shared<RecordingSink>();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(DefaultLogger, WritesFormattedLinesAtOrAboveItsLevel) {
  QORV_LOG_DEBUG("hidden %d", 1);
  QORV_LOG_INFO("stopping %s\n", "updater");
  QORV_LOG_ERROR("%ls failed: %d", L"Gr\u00fc\u00dfe", 5);
  ASSERT_EQ(sink_->lines.size(), 2u);
  EXPECT_EQ(sink_->lines[0].level, spdlog::level::info);
  EXPECT_EQ(sink_->lines[0].text, "stopping updater\n");
  EXPECT_EQ(sink_->lines[0].function, "TestBody");
  EXPECT_GT(sink_->lines[0].line, 0);
  EXPECT_EQ(sink_->lines[1].level, spdlog::level::err);
  EXPECT_EQ(sink_->lines[1].text, "Gr\xC3\xBC\xC3\x9F" "e failed: 5");
}

TEST_F(DefaultLogger, MessageIsNeverAFormatString) {
  QORV_LOG_WARN("%s", "{} and %d stay as they are");
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].text, "{} and %d stay as they are");
}

TEST_F(DefaultLogger, NoLoggerMeansNothingHappens) {
  spdlog::set_default_logger(nullptr);
  EXPECT_FALSE(utils::log::enabled(utils::log::error));
  QORV_LOG_ERROR("dropped %d", 1);  // must neither crash nor throw
  EXPECT_TRUE(sink_->lines.empty());
}

// Inside a level scope every level is answered as the logger's level stood when the outermost
// scope began (off and no logger included); a change counts from the next scope on, and lines
// are still written by their own level check.
TEST_F(DefaultLogger, LevelScopeAnswersFromTheLevelItFound) {
  using spdlog::level::level_enum;
  const struct {
    level_enum level;  // spdlog::level::n_levels: no logger at all
    bool debug, info, warning, error;
  } cases[] = {
      {level_enum::trace, true, true, true, true},   {level_enum::debug, true, true, true, true},
      {level_enum::info, false, true, true, true},   {level_enum::warn, false, false, true, true},
      {level_enum::err, false, false, false, true},  {level_enum::critical, false, false, false, false},
      {level_enum::off, false, false, false, false}, {level_enum::n_levels, false, false, false, false},
  };
  auto logger = spdlog::default_logger();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    if (c.level == level_enum::n_levels) {
      spdlog::set_default_logger(nullptr);
    } else {
      spdlog::set_default_logger(logger);
      logger->set_level(c.level);
    }
    const utils::log::LevelScope scope;
    const utils::log::LevelScope nested;
    logger->set_level(c.level == level_enum::trace ? level_enum::off : level_enum::trace);
    spdlog::set_default_logger(logger);
    EXPECT_EQ(utils::log::enabled(utils::log::debug), c.debug);
    EXPECT_EQ(utils::log::enabled(utils::log::info), c.info);
    EXPECT_EQ(utils::log::enabled(utils::log::warning), c.warning);
    EXPECT_EQ(utils::log::enabled(utils::log::error), c.error);
  }
  // Out of the scopes, the level now set counts again, and inside one a line's own check does.
  logger->set_level(level_enum::warn);
  EXPECT_FALSE(utils::log::enabled(utils::log::info));
  EXPECT_TRUE(utils::log::enabled(utils::log::warning));
  sink_->lines.clear();
  {
    const utils::log::LevelScope scope;
    logger->set_level(level_enum::err);
    QORV_LOG_WARN("dropped %d", 1);
    QORV_LOG_ERROR("kept %d", 2);
  }
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].text, "kept 2");
}

// A logger the controller retires goes with its sinks once nobody else holds it, even though a
// thread that is still alive logged to it last (sinks may refer to what a shut-down destroys).
TEST_F(DefaultLogger, ARetiredLoggerIsNotKeptAliveByThreadsThatUsedIt) {
  std::weak_ptr<spdlog::logger> first = spdlog::default_logger();
  QORV_LOG_INFO("to the first %d", 1);
  EXPECT_TRUE(utils::log::enabled(utils::log::info));
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("second", std::make_shared<RecordingSink>()));
  EXPECT_TRUE(first.expired());
  QORV_LOG_INFO("to the second %d", 2);
  EXPECT_EQ(sink_->lines.size(), 1u);
}

// Each thread remembers the logger it last used; a swap or a level change made by another thread must
// still be seen by that thread's very next line.
TEST_F(DefaultLogger, AThreadSeesSwapsAndLevelChangesMadeElsewhere) {
  std::mutex step_mutex;
  std::condition_variable step_changed;
  int step = 0;
  auto wait_step = [&](int wanted) {
    std::unique_lock lock(step_mutex);
    step_changed.wait(lock, [&] { return step == wanted; });
  };
  auto next_step = [&] {
    { std::lock_guard lock(step_mutex); ++step; }
    step_changed.notify_all();
  };
  auto second_sink = std::make_shared<RecordingSink>();
  std::thread writer([&] {
    QORV_LOG_INFO("to the first %d", 1);
    next_step();  // 1
    wait_step(2);
    QORV_LOG_INFO("to the second %d", 2);
    QORV_LOG_DEBUG("hidden %d", 3);
    next_step();  // 3
    wait_step(4);
    QORV_LOG_DEBUG("shown %d", 4);
  });
  wait_step(1);
  auto second = std::make_shared<spdlog::logger>("second", second_sink);
  second->set_level(spdlog::level::info);
  spdlog::set_default_logger(second);
  next_step();  // 2
  wait_step(3);
  second->set_level(spdlog::level::debug);
  next_step();  // 4
  writer.join();
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].text, "to the first 1");
  ASSERT_EQ(second_sink->lines.size(), 2u);
  EXPECT_EQ(second_sink->lines[0].text, "to the second 2");
  EXPECT_EQ(second_sink->lines[1].text, "shown 4");
}

// The logging controller swaps the default logger while other threads log; a writer must never
// touch a logger the swap has already freed (ASan reports the use after free otherwise).
TEST_F(DefaultLogger, LoggersReplacedWhileOtherThreadsLog) {
#if defined(__SANITIZE_THREAD__)
  // spdlog's shared library is not instrumented: TSan cannot see its reference counting.
  GTEST_SKIP() << "not meaningful under TSan";
#endif
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&done] {
      while (!done.load()) QORV_LOG_INFO("line %d", 1);
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto logger = std::make_shared<spdlog::logger>("swap", std::make_shared<RecordingSink>());
    spdlog::set_default_logger(logger);
  }
  done = true;
  for (auto& w : writers) w.join();
  SUCCEED();
}

// A sink that notices a record arriving after its logger was replaced, and counts what it got.
class SwapWatchSink : public spdlog::sinks::sink {
 public:
  std::atomic<bool> replaced{false};
  std::atomic<int> late{0};
  std::atomic<long> records{0};
  void log(const spdlog::details::log_msg&) override {
    if (replaced.load()) ++late;
    ++records;
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// Published loggers are replaced while four threads log: once a replacement returns, no record
// reaches the replaced logger any more (so its records can be carried over), no record is lost,
// and no call touches a freed logger (ASan and TSan would report it).
TEST_F(DefaultLogger, PublishedLoggersReplacedWhileFourThreadsLog) {
  constexpr int kThreads = 4;
  std::atomic<bool> done{false};
  std::atomic<long> written{0};
  std::vector<std::shared_ptr<SwapWatchSink>> sinks;
  auto publish = [&] {
    sinks.push_back(std::make_shared<SwapWatchSink>());
    auto logger = std::make_shared<spdlog::logger>("published", sinks.back());
    logger->set_level(spdlog::level::info);
    if (sinks.size() > 1) sinks[sinks.size() - 2]->replaced = false;
    utils::log::set_default_logger(logger);
    if (sinks.size() > 1) sinks[sinks.size() - 2]->replaced = true;
  };
  publish();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      while (!done.load()) {
        QORV_LOG_INFO("line %d", 1);
        ++written;
      }
    });
  }
  // Enough replacements, with lines written between them.
  const auto give_up = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  for (int i = 0; (i < 200 || written.load() < 20000) && std::chrono::steady_clock::now() < give_up; ++i) publish();
  done = true;
  for (auto& w : writers) w.join();
  utils::log::set_default_logger(nullptr);
  long received = 0;
  for (const auto& sink : sinks) {
    EXPECT_EQ(sink->late.load(), 0);
    received += sink->records.load();
  }
  EXPECT_EQ(received, written.load());
  EXPECT_GT(written.load(), 0);
  // Every published logger was freed once replaced and left.
  for (const auto& sink : sinks) EXPECT_EQ(sink.use_count(), 1);
}

// A call still inside the replaced logger holds the replacement until it leaves, however long a busy
// machine keeps it there: its record is the replaced logger's, before the replacement returns.
TEST_F(DefaultLogger, AReplacementWaitsForASlowCallToLeave) {
  struct HeldSink : spdlog::sinks::sink {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool go = false;
    std::atomic<long> records{0};
    void log(const spdlog::details::log_msg&) override {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [this] { return go; });
      ++records;
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  };
  auto held = std::make_shared<HeldSink>();
  auto first = std::make_shared<spdlog::logger>("first", held);
  utils::log::set_default_logger(first);
  std::thread writer([] { QORV_LOG_INFO("slow %d", 1); });
  {
    std::unique_lock lock(held->mutex);
    held->changed.wait(lock, [&] { return held->inside; });
  }
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    utils::log::set_default_logger(std::make_shared<spdlog::logger>("second", sink_));
    replaced = true;
  });
  // Longer than a descheduled thread was once given; only the call's end may end the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(replaced.load());
  {
    std::lock_guard lock(held->mutex);
    held->go = true;
  }
  held->changed.notify_all();
  writer.join();
  replacer.join();
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(held->records.load(), 1);
  utils::log::set_default_logger(nullptr);
}

// A logger set through spdlog directly over a published one gets the lines; a line logged from
// inside a sink (a nested call on the same thread) is written too, without waiting on itself.
TEST_F(DefaultLogger, DirectlySetAndNestedCallsBesidePublishedLoggers) {
  struct NestingSink : spdlog::sinks::sink {
    std::vector<std::string> texts;
    void log(const spdlog::details::log_msg& msg) override {
      texts.emplace_back(msg.payload.data(), msg.payload.size());
      if (texts.size() == 1) QORV_LOG_INFO("from inside %d", 2);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  };
  auto published_sink = std::make_shared<NestingSink>();
  auto published = std::make_shared<spdlog::logger>("published", published_sink);
  utils::log::set_default_logger(published);
  QORV_LOG_INFO("outer %d", 1);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("direct", sink_));
  QORV_LOG_INFO("direct %d", 3);
  spdlog::set_default_logger(published);
  QORV_LOG_INFO("published again %d", 4);
  utils::log::set_default_logger(nullptr);
  EXPECT_EQ(spdlog::default_logger(), nullptr);
  QORV_LOG_INFO("dropped %d", 5);
  EXPECT_EQ(published_sink->texts, (std::vector<std::string>{"outer 1", "from inside 2", "published again 4"}));
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].text, "direct 3");
}

}  // namespace
