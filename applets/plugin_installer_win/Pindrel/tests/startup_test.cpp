/*
 * Checks what logging and the single-instance lock do at startup: which sinks the feature flags
 * select, how the filters change a line before it is written, and what the lock answers and logs
 * when it is held, free or unusable. The flag tests share one process-wide store, which the mask
 * and filter functions consult when called, so flags have to be set before those calls. The lock
 * tests swap spdlog's default logger for a capturing one and compare the messages as they were
 * logged, before any pattern is applied.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Pindrel/unique_process_lock.h"
#include "qorv_logging/controller.h"
#include "qorv_logging/logging_setup.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/feature_flags_loader.h"
#include "utils/log.h"

namespace {

using qorv::logging::LoggingFlags;
using qorv::util::feature_flags::features;

// The list reflects the flags at the moment of the call, so it has to be built again after a flag
// changes.
std::vector<qorv::logging::LogFilter> line_filters() {
  std::vector<qorv::logging::LogFilter> filters;
  qorv::logging::add_logging_filters(filters);
  return filters;
}

// The flag store outlives a test body, so it is destroyed after each test; otherwise a flag set in
// one test would change the defaults the next one expects.
class FlagStore : public ::testing::Test {
 protected:
  void TearDown() override { features::destroy(); }
};

// `flags` needs at least one entry, because the failure message prints the first flag's name.
struct mask_case {
  std::vector<std::pair<const char*, bool>> flags;
  uint32_t mask;
};

TEST_F(FlagStore, SinkMaskFromFiveFlags) {
  // Without a store, and with a store that no file filled, the defaults give console + in-memory.
  EXPECT_EQ(static_cast<uint32_t>(qorv::logging::get_logging_sink_mask()), 68u);
  features::create();
  EXPECT_EQ(static_cast<uint32_t>(qorv::logging::get_logging_sink_mask()), 68u);

  // The default 68 is 64 (in-memory) plus 4 (console). The single-flag rows show the other bits: 1
  // for enabled, 2 for file and 32 for kept log files, so the three together give 68 + 1 + 2 + 32
  // = 103. The last row shows that sarvo_logging_enabled adds no bit.
  const mask_case cases[] = {
      {{{"logging_enabled", true}}, 69},
      {{{"logging_to_file_enabled", true}}, 70},
      {{{"logging_to_console_enabled", false}}, 64},
      {{{"remain_log_files_enabled", true}}, 100},
      {{{"inmemory_logs_enabled", false}}, 4},
      {{{"logging_enabled", true}, {"logging_to_file_enabled", true}, {"remain_log_files_enabled", true}}, 103},
      {{{"logging_to_console_enabled", false}, {"inmemory_logs_enabled", false}}, 0},
      {{{"logging_enabled", false}, {"sarvo_logging_enabled", true}}, 68},
  };
  for (const mask_case& c : cases) {
    // A fresh store for each row, so that flags set by the row before do not add their bits.
    features::destroy();
    auto* store = features::create();
    for (const auto& [name, value] : c.flags) store->set(name, value);
    EXPECT_EQ(static_cast<uint32_t>(qorv::logging::get_logging_sink_mask()), c.mask) << c.flags.front().first;
  }
}

std::string filtered(const std::vector<qorv::logging::LogFilter>& filters, std::string line) {
  // As the filtering sink applies them: an emptied line stops the chain.
  for (const auto& f : filters) {
    // Filters edit the line in place; `line` is a by-value copy, so the caller's text stays as it
    // was.
    f(line);
    if (line.empty()) break;
  }
  return line;
}

struct filter_case {
  const char* in;
  const char* without_tracker_filter;
  const char* with_tracker_filter;
};

// One trailing line feed goes, not all of them, and a carriage return stays. The tracker filter
// empties a whole line, but only on the full "/input_tracker/events": the row without the final
// "s" passes through.
TEST_F(FlagStore, LineFiltersInTheirOrder) {
  const filter_case cases[] = {
      {"text\n\n", "text\n", "text\n"},
      {"text\n", "text", "text"},
      {"text", "text", "text"},
      {"\n", "", ""},
      {"a\nb\n", "a\nb", "a\nb"},
      {"text\r\n", "text\r", "text\r"},
      {"sent BROADCAST /input_tracker/events 12\n", "sent BROADCAST /input_tracker/events 12", ""},
      {"BROADCAST /input_tracker/event\n", "BROADCAST /input_tracker/event", "BROADCAST /input_tracker/event"},
  };
  EXPECT_EQ(line_filters().size(), 1u);  // the input-tracker filter is off by default
  for (const filter_case& c : cases) EXPECT_EQ(filtered(line_filters(), c.in), c.without_tracker_filter);

  features::create()->set("remove_input_tracker_logging_filter", true);
  ASSERT_EQ(line_filters().size(), 2u);
  for (const filter_case& c : cases) EXPECT_EQ(filtered(line_filters(), c.in), c.with_tracker_filter);
}

// A log line that ends in two line feeds reaches the log file with one, through the controller.
TEST_F(FlagStore, ControllerWritesLineWithOneLineFeed) {
  qorv::test::TempMachineRoot root;
  const std::filesystem::path log_file = root.path() / "logs" / "plugin_installer.log";
  qorv::logging::LoggingSettings settings("plugin_installer", "ambitplus", LoggingFlags::Enabled | LoggingFlags::File,
                                          log_file.string(), "", {}, 2, qorv::logging::DEFAULT_LOG_PATTERN);
  settings.AddFilters(line_filters());
  qorv::logging::Controller::create(qorv::logging::LoggingType::Local, qorv::logging::LoggingSettings(settings));
  QORV_LOG_INFO("two line feeds\n\n");
  QORV_LOG_INFO("no line feed");
  // The controller is taken down before the file is read, so the check does not depend on output
  // still being buffered.
  qorv::logging::Controller::destroy();

  std::ifstream in(log_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  // The filter removes one of the two line feeds and the written line then ends in "\r\n", which
  // gives "\n\r\n". Unfiltered text would show "\n\n" and fail both this check and the next.
  EXPECT_NE(content.find("two line feeds\n\r\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("two line feeds\n\n"), std::string::npos);
  EXPECT_NE(content.find("no line feed\r\n"), std::string::npos);
}

// Every log line of the default logger while it lives.
class log_capture {
 public:
  log_capture() : sink_(std::make_shared<sink>()) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    // Trace level keeps the logger itself from dropping low-severity lines.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~log_capture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct sink final : spdlog::sinks::base_sink<std::mutex> {
    // base_sink already serialises sink_it_ with its own mutex, but lines() does not take that
    // one, so the vector needs a lock both sides share.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // The payload is only a view into the message, so its text is copied out here.
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Instances exclude each other only when they open exactly the same mutex name, so the full text
// is pinned.
TEST(UniqueProcessLock, Name) {
  EXPECT_EQ(pindrel::unique_process_lock_name(), L"Global\\priv-admin_vazududeruzaz_plugin_installer");
}

// A holder on another thread stands in for another instance: the waits run out with ERROR_TIMEOUT,
// and once the holder lets go the next attempt obtains the lock.
TEST(UniqueProcessLock, WaitsForHolderThenObtains) {
  qorv::test::TempMachineRoot root;
  const std::wstring name = L"Global\\pindrel_lock_test";
  std::promise<void> held, release;
  // A Windows mutex belongs to a thread, and its owner can take it again without waiting, so the
  // holder must be a different thread from the one that tries. The same thread also has to release
  // it.
  std::thread holder([&] {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    held.set_value();
    release.get_future().wait();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  // Without this wait the attempt below could run before the holder owns the mutex, and succeed.
  held.get_future().wait();

  {
    log_capture capture;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(acquire_unique_process_lock(name, 1, 2));
    // The arguments 1 and 2 amount to two seconds of waiting; 1900 ms leaves 100 ms of slack for
    // timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "Trying to acquire unique process lock (iterations: 1, timeout seconds: 2)\n",
                                   "Unique process lock acquisition status: 0x000005B4\n"}));
  }
  release.set_value();
  // Joining makes sure the mutex is released before the next attempt starts.
  holder.join();

  log_capture capture;
  EXPECT_TRUE(acquire_unique_process_lock(name, 1, 2));
  EXPECT_EQ(capture.lines().back(), "Unique process lock acquisition status: 0x00000000\n");
}

// Nothing holds this name, so the refusal comes from making no attempt, not from a wait that ran
// out.
TEST(UniqueProcessLock, ZeroAttemptsNeverClaimsTheLock) {
  qorv::test::TempMachineRoot root;
  EXPECT_FALSE(acquire_unique_process_lock(L"Global\\pindrel_lock_zero", 1, 0));
}

TEST(UniqueProcessLock, UnusableNameFailsWithItsError) {
  qorv::test::TempMachineRoot root;
  log_capture capture;
  // A name longer than the platform allows never gives a handle: each attempt sleeps instead.
  const std::wstring too_long = L"Global\\" + std::wstring(400, L'x');
  EXPECT_FALSE(acquire_unique_process_lock(too_long, 0, 3));
  // 0xCE is 206, ERROR_FILENAME_EXCED_RANGE: the logged status is the reason the handle could not
  // be made, not a timeout.
  EXPECT_EQ(capture.lines().back(), "Unique process lock acquisition status: 0x000000CE\n");
}

}  // namespace
