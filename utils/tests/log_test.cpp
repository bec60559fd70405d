#include <memory>
#include <mutex>
#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "utils/log.h"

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

}  // namespace
