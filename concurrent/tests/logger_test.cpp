/*
 * Checks the path of a log line from logMessage, which adds the level's prefix and fills in the
 * format, to a sink held by weak pointer. Most cases pass a sink of their own; the exception test
 * instead swaps the library's shared sink through ScopedCapture, which puts the default one back
 * when it ends.
 */
#include <gtest/gtest.h>

#include "concurrent/concurrent_exception.h"
#include "concurrent/logger.h"
#include "test_helpers.h"

namespace qorv::concurrent {
namespace {

TEST(Logger, EachLevelHasItsNineCharacterPrefix) {
  struct Case {
    int level;
    const char* line;
  };
  const Case cases[] = {
      {0, "INFO   : m 7"}, {1, "DEBUG  : m 7"}, {2, "WARNING: m 7"}, {3, "ERROR  : m 7"}, {4, "FATAL  : m 7"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<test::CaptureSink>();
    logMessage(sink, c.level, "%s %d", "m", 7);
    ASSERT_EQ(sink->lines().size(), 1u) << c.level;
    EXPECT_EQ(sink->lines()[0], c.line);
  }
}

TEST(Logger, LevelOutsideTheTableThrowsOnlyWhenASinkExists) {
  auto sink = std::make_shared<test::CaptureSink>();
  // The levels run from 0 to 4, so these are the nearest values outside on either side.
  for (int level : {-1, 5}) {
    try {
      logMessage(sink, level, "x");
      ADD_FAILURE() << "level " << level << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid Log Level");
    }
  }
  EXPECT_TRUE(sink->lines().empty());
  std::weak_ptr<LoggerSink> gone;
  {
    auto temporary = std::make_shared<test::CaptureSink>();
    gone = temporary;
  }
  // The only owner went with the block above, so the weak pointer has expired and the bad level 5
  // raises nothing.
  EXPECT_NO_THROW(logMessage(gone, 5, "x"));
}

TEST(Logger, DefaultSinkWritesTheLineAndABreakToStandardError) {
  testing::internal::CaptureStderr();
  logMessage(impl::defaultSink(), 1, "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DEBUG  : x\n");
  EXPECT_EQ(loggerSink().lock(), impl::defaultSink().lock()) << "the library starts on the default sink";
}

TEST(ConcurrentExceptionTest, ConstructionLogsOnceCopiesDoNot) {
  test::ScopedCapture capture;
  ConcurrentException original("boom");
  ConcurrentException copy = original;
  EXPECT_STREQ(copy.what(), "boom");
  ASSERT_EQ(capture.sink->lines().size(), 1u);
  // The break at the end belongs to the exception's own message, since a captured line otherwise
  // has none; the default sink adds its own.
  EXPECT_EQ(capture.sink->lines()[0], "DEBUG  : ConcurrentException: boom\n");
}

}  // namespace
}  // namespace qorv::concurrent
