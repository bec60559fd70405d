/*
 * Runs the filtered sink and the debugger sink through real spdlog loggers, with the far end
 * replaced by a string, a failing sink or a list of written texts. For the filtered sink the bytes
 * that reach the inner sink are compared, and exceptions from it must stop there. For the debugger
 * sink a probe decides whether a record is written; its throttled form is driven by a clock the
 * test moves by hand, and the real probe is tried in a forked child.
 */
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "logging_test_support.h"
#include "qorv_logging/debugger_output_sink.h"
#include "qorv_logging/filtered_log_sink.h"

namespace qorv::logging {
namespace {

// A logger writing through a filtered sink into a string.
struct FilteredFixture {
  explicit FilteredFixture(const std::vector<LogFilter>& filters)
      : inner(std::make_shared<spdlog::sinks::ostream_sink_mt>(out)),
        sink(std::make_shared<FilteredLogSink>(inner, filters, "%l|%v")),
        logger("filtered", sink) {
    logger.set_level(spdlog::level::trace);
  }
  // Declared first because inner keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the stream outlives the sinks.
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> inner;
  std::shared_ptr<FilteredLogSink> sink;
  spdlog::logger logger;
};

TEST(FilteredLogSinkTest, FiltersRewriteOrDropAndStopAtTheFirstEmptyText) {
  int after_drop = 0;
  std::vector<LogFilter> filters = testing::StartupFilters(true);
  filters.emplace_back([&after_drop](std::string& line) {
    ++after_drop;
    line += "!";
  });
  FilteredFixture f(filters);
  // StartupFilters takes one of the two line feeds, then the last filter adds its mark: "one\n\n"
  // becomes "one\n", then "one\n!".
  f.logger.info("one\n\n");
  f.logger.warn("x BROADCAST /input_tracker/events y");
  f.logger.error("plain");
  EXPECT_EQ(f.out.str(), "info|one\n!\r\nerror|plain!\r\n");
  EXPECT_EQ(after_drop, 2);  // the dropped record never reached the last filter
}

TEST(FilteredLogSinkTest, NoFiltersPassEveryRecordAndOwnPatternLeavesTheInnerAlone) {
  FilteredFixture f({});
  f.sink->set_pattern("IGNORED %v");
  f.logger.info("as is\n");
  EXPECT_EQ(f.out.str(), "info|as is\n\r\n");
}

// A sink whose every write fails.
class FailingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int attempts = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    // Counted before the throw, so failed writes show up too.
    ++attempts;
    throw spdlog::spdlog_ex("disk full");
  }
  void flush_() override {}
};

TEST(FilteredLogSinkTest, InnerSinkErrorsAreSwallowed) {
  auto failing = std::make_shared<FailingSink>();
  auto sink = std::make_shared<FilteredLogSink>(failing, testing::StartupFilters(false), "%v");
  spdlog::logger logger("failing", sink);
  // spdlog's logger catches what a sink throws and hands it to this handler; without it an escaped
  // exception would not fail the test.
  logger.set_error_handler([](const std::string& message) { ADD_FAILURE() << "reached the logger: " << message; });
  logger.info("first");
  logger.info("second");
  EXPECT_EQ(failing->attempts, 2);
}

TEST(DebuggerOutputSinkTest, WritesOnlyWhileADebuggerIsAttached) {
  bool attached = false;
  std::vector<std::string> written;
  auto sink = std::make_shared<DebuggerOutputSink>([&attached] { return attached; },
                                                   [&written](const std::string& text) { written.push_back(text); });
  sink->set_pattern("%v");
  spdlog::logger logger("debugger", sink);
  logger.info("unseen");
  attached = true;
  logger.info("seen");
  attached = false;
  logger.info("unseen again");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].rfind("seen", 0), 0u);
}

// The default sink asks for a tracer at most once a second, not for every record.
TEST(DebuggerOutputSinkTest, ThrottledProbeAsksAtMostOnceASecond) {
  int asked = 0;
  bool attached = false;
  auto time = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The comma operator counts the question, then returns the current answer.
  auto probe = ThrottledProbe([&] { return ++asked, attached; }, [&] { return time; });
  EXPECT_FALSE(probe());
  attached = true;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(probe());
  time += std::chrono::milliseconds(999);
  EXPECT_FALSE(probe());
  EXPECT_EQ(asked, 1);
  // 999 + 1 ms makes exactly one second, which is enough to ask again.
  time += std::chrono::milliseconds(1);
  EXPECT_TRUE(probe());
  EXPECT_EQ(asked, 2);
  std::vector<std::string> written;
  auto sink = std::make_shared<DebuggerOutputSink>(probe, [&written](const std::string& text) { written.push_back(text); });
  spdlog::logger logger("throttled", sink);
  for (int i = 0; i < 100; ++i) logger.info("line");
  EXPECT_EQ(written.size(), 100u);
  EXPECT_EQ(asked, 2);
}

// The probe reads the tracer of the real process: none here, the parent in a traced child.
TEST(DebuggerOutputSinkTest, ProbeSeesATracer) {
  EXPECT_FALSE(IsDebuggerAttached());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the parent's test teardown or flushing its copied
  // buffers. Exit code 2 means tracing was refused, 1 that the probe saw no tracer.
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    _exit(IsDebuggerAttached() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qorv::logging
