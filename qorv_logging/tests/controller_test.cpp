#include "qorv_logging/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging_test_support.h"
#include "qorv_logging/controller_impl_agent.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "utils/log.h"

namespace qorv::logging {
namespace {

namespace stdfs = std::filesystem;
using Singleton = utils::object_oriented::SharedSingleton<Controller>;

class ControllerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Singleton::destroy();
    spdlog::shutdown();
  }
  LoggingSettings Settings(LoggingFlags mask, const std::string& stateFile = "",
                           std::vector<std::string> extra = {}) {
    return LoggingSettings("plugin_installer", "ambitplus", mask, LogFile().string(), stateFile, extra, 2,
                           DEFAULT_LOG_PATTERN);
  }
  stdfs::path LogFile() const { return dir_.path() / "logs" / "a.log"; }
  stdfs::path StateFile() const { return dir_.path() / "state" / "user_logs.json"; }

  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
};

TEST_F(ControllerTest, SecondCreationThrowsAndLeavesTheFirst) {
  const LoggingSettings settings = Settings(LoggingFlags::Console | LoggingFlags::InMemory);
  std::weak_ptr<Controller> first = Singleton::create(LoggingType::Local, settings);
  ASSERT_FALSE(first.expired());
  EXPECT_EQ(testing::SinkKinds(spdlog::default_logger()), std::vector<std::string>{"ring:debug"});
  try {
    Singleton::create(LoggingType::Local, settings);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Singleton instance already created.");
  }
  EXPECT_EQ(Singleton::instance().lock(), first.lock());
  QORV_LOG_INFO("still logging");
  EXPECT_EQ(testing::RingLines().back(), "still logging");
  EXPECT_TRUE(first.lock()->SaveInMemoryLogs((dir_.path() / "ring.log").string()));

  Singleton::destroy();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(spdlog::default_logger(), nullptr);
  // After destruction a new one may be made.
  EXPECT_FALSE(Singleton::create(LoggingType::Local, settings).expired());
}

TEST_F(ControllerTest, UnknownTypeThrows) {
  try {
    Controller controller(static_cast<LoggingType>(2), Settings(LoggingFlags::InMemory));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown logging type.");
  }
}

TEST_F(ControllerTest, DestroyWaitsAtMostASecondForOtherHolders) {
  std::weak_ptr<Controller> weak = Singleton::create(LoggingType::Local, Settings(LoggingFlags::InMemory));
  std::shared_ptr<Controller> held = weak.lock();
  std::thread holder([held = std::move(held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    held.reset();
  });
  const auto begin = std::chrono::steady_clock::now();
  Singleton::destroy();
  const auto waited = std::chrono::steady_clock::now() - begin;
  // Far apart bounds: a loaded machine may be late, but never by the holder's five extra seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_FALSE(weak.expired());
  holder.join();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ControllerTest, EnableUserLoggingTurnsFileLoggingOn) {
  std::weak_ptr<Controller> weak = Singleton::create(LoggingType::Local, Settings(LoggingFlags::File));
  auto controller = weak.lock();
  EXPECT_TRUE(testing::SinkKinds(spdlog::default_logger()).empty());
  controller->EnableUserLogging();
  QORV_LOG_INFO("to the file");
  spdlog::default_logger()->flush();
  EXPECT_NE(qorv::test::read_file(LogFile().string()).find("to the file"), std::string::npos);
  EXPECT_NE(qorv::test::read_file(LogFile().string()).find("Logging enabled by user"), std::string::npos);
}

// The agent: a period of running time kept in a state file.
class AgentTest : public ControllerTest {
 protected:
  void WriteState(const std::string& text) { qorv::test::write_file(StateFile().string(), text); }
  void WaitForCallback(int seconds) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return calls_ > 0; }));
  }
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      changed_.notify_all();
    };
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

TEST_F(AgentTest, SavedStateResumesThePeriod) {
  struct Case {
    const char* state;
    bool userLogging;
    uint64_t remaining;
  } cases[] = {
      {R"({"elapsedTime": 3600})", true, 86400 - 3600},
      {R"({"elapsedTime": 3600.9})", true, 86400 - 3600},
      {R"({"elapsedTime": "soon"})", true, 86400},
      {R"({"other": 1})", true, 86400},
      {"not json", false, 86400},  // the parse error ends the look-up: logging stays off
      {nullptr, false, 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "no file");
    std::error_code ec;
    stdfs::remove(StateFile(), ec);
    if (c.state) WriteState(c.state);
    // Enabled set: the state turns user logging on without starting the timers.
    ControllerImplAgent agent(Settings(LoggingFlags::Enabled | LoggingFlags::InMemory, StateFile().string()), 86400,
                              600, Callback());
    agent.Initialize();
    EXPECT_EQ(agent.IsUserLoggingEnabled(), c.userLogging);
    EXPECT_EQ(agent.RemainingSeconds(), c.remaining);
  }
}

TEST_F(AgentTest, UsedUpPeriodCallsTheOwnerAtOnce) {
  WriteState(R"({"elapsedTime": 90000})");
  ControllerImplAgent agent(Settings(LoggingFlags::InMemory, StateFile().string()), 86400, 600, Callback());
  agent.Initialize();
  EXPECT_EQ(agent.RemainingSeconds(), 0u);
  WaitForCallback(5);
  EXPECT_TRUE(agent.IsUserLoggingEnabled());  // the agent never ends user logging itself
}

TEST_F(AgentTest, EnableSavesStateAndDisableRemovesItAndGathersExtraLogs) {
  qorv::test::write_file((dir_.path() / "extra" / "service.log").string(), "service");
  qorv::test::write_file((dir_.path() / "single.txt").string(), "single");
  ControllerImplAgent agent(
      Settings(LoggingFlags::InMemory, StateFile().string(),
               {(dir_.path() / "extra").string(), (dir_.path() / "single.txt").string(), (dir_.path() / "gone").string()}),
      86400, 600, Callback());
  agent.Initialize();
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
  agent.EnableUserLogging();
  const auto state = nlohmann::json::parse(qorv::test::read_file(StateFile().string()));
  EXPECT_EQ(state, nlohmann::json({{"elapsedTime", 0}}));
  EXPECT_EQ(qorv::test::read_file(StateFile().string()), "{\n  \"elapsedTime\": 0\n}");
  agent.DisableUserLogging();
  EXPECT_FALSE(stdfs::exists(StateFile()));
  EXPECT_EQ(qorv::test::read_file((LogFile().parent_path() / "service.log").string()), "service");
  EXPECT_EQ(qorv::test::read_file((LogFile().parent_path() / "single.txt").string()), "single");
  EXPECT_EQ(agent.RemainingSeconds(), 86400u);
}

// With Enabled set the agent only counts; switching off gathers the extra logs without a rebuild.
TEST_F(AgentTest, DisableWhileEnabledCopiesWithoutRebuild) {
  qorv::test::write_file((dir_.path() / "single.txt").string(), "single");
  ControllerImplAgent agent(Settings(LoggingFlags::Enabled | LoggingFlags::InMemory, StateFile().string(),
                                     {(dir_.path() / "single.txt").string()}),
                            86400, 600, Callback());
  agent.Initialize();
  agent.EnableUserLogging();
  const auto logger = spdlog::default_logger();
  agent.DisableUserLogging();
  EXPECT_EQ(spdlog::default_logger(), logger);
  EXPECT_EQ(qorv::test::read_file((LogFile().parent_path() / "single.txt").string()), "single");
  // Switching off again while already off still gathers (Enabled is set).
  std::error_code ec;
  stdfs::remove(LogFile().parent_path() / "single.txt", ec);
  agent.DisableUserLogging();
  EXPECT_TRUE(stdfs::exists(LogFile().parent_path() / "single.txt"));
}

TEST_F(AgentTest, DisableWhileOffAndNotEnabledCopiesNothing) {
  qorv::test::write_file((dir_.path() / "single.txt").string(), "single");
  ControllerImplAgent agent(Settings(LoggingFlags::InMemory, StateFile().string(), {(dir_.path() / "single.txt").string()}),
                            86400, 600, Callback());
  agent.Initialize();
  agent.DisableUserLogging();
  EXPECT_FALSE(stdfs::exists(LogFile().parent_path() / "single.txt"));
}

TEST_F(AgentTest, EmptyStatePathIsReported) {
  ControllerImplAgent agent(Settings(LoggingFlags::InMemory), 86400, 600, Callback());
  agent.Initialize();
  agent.EnableUserLogging();
  const auto lines = testing::RingLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "User logs path is empty."), lines.end());
}

// One real-time run: a period of two seconds with a save every second ends with the callback,
// and the state file counts the time.
TEST_F(AgentTest, PeriodEndsInRealTime) {
  ControllerImplAgent agent(Settings(LoggingFlags::InMemory, StateFile().string()), 2, 1, Callback());
  agent.Initialize();
  const auto begin = std::chrono::steady_clock::now();
  agent.EnableUserLogging();
  WaitForCallback(10);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
  agent.EnableUserLogging();  // while counting: no restart, no deadlock with the save tick
  agent.DisableUserLogging();
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
}

}  // namespace
}  // namespace qorv::logging
