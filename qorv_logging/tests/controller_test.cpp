#include "qorv_logging/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging_test_support.h"
#include "qorv_logging/controller_impl_agent.h"
#include "qorv_logging/memory_ring_sink.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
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
  // Lines logged before the agent builds its logger (a failed load) reach its ring from here.
  void KeepEarlyLines() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("early", std::make_shared<MemoryRingSink>(100)));
  }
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
  // The owner reads the counts while the save tick writes them: both take the agent's lock.
  for (bool ended = false; !ended; std::this_thread::yield()) {
    EXPECT_LE(agent.RemainingSeconds(), 2u);
    (void)agent.ElapsedSeconds();
    std::lock_guard lock(mutex_);
    ended = calls_ > 0 || std::chrono::steady_clock::now() - begin > std::chrono::seconds(10);
  }
  WaitForCallback(10);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
  agent.EnableUserLogging();  // while counting: no restart, no deadlock with the save tick
  agent.DisableUserLogging();
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
}


// The state file and an extra log source may lie in a folder a second user can write to. What that
// user plants there (a link or a FIFO at the state file, a link in place of its folder, a link
// named as the extra log) is never read, written or copied through: the agent keeps the whole
// period, nothing outside changes, and a save leaves a plain state file or none.
TEST_F(AgentTest, WhatAnotherUserPlantsIsNeverFollowed) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to be a second user";
  const stdfs::path open = dir_.path() / "open";    // anyone may write here
  const stdfs::path vault = dir_.path() / "vault";  // only root may change it
  const stdfs::path state = open / "state" / "user_logs.json";
  const stdfs::path extra = open / "extra.log";
  stdfs::create_directories(open);
  stdfs::create_directories(LogFile().parent_path());
  stdfs::permissions(open, stdfs::perms::all);
  qorv::test::let_second_user_reach(dir_.path(), open);
  const auto in_state_folder = [&](const std::function<bool()>& plant) {
    return [&, plant] { return ::mkdir(state.parent_path().c_str(), 0777) == 0 && plant() ? 0 : 1; };
  };
  const struct {
    const char* what;
    std::function<int()> plant;
    bool userLogging;  // whatever stands at the name turns user logging on
    const char* line;
  } cases[] = {
      {"a link at the state file to a usable state",
       in_state_folder([&] { return ::symlink((vault / "user_logs.json").c_str(), state.c_str()) == 0; }), true,
       "Error getting saved state: Could not read user logs."},
      {"a FIFO at the state file", in_state_folder([&] { return ::mkfifo(state.c_str(), 0666) == 0; }), true,
       "Error getting saved state: Could not read user logs."},
      {"a link in place of the state's folder",
       [&] { return ::symlink(vault.c_str(), state.parent_path().c_str()) == 0 ? 0 : 1; }, false,
       "User logs path not available."},
  };
  const auto plant = [&](const std::function<int()>& body) {
    for (const auto& entry : stdfs::directory_iterator(open)) stdfs::remove_all(entry.path());
    ASSERT_EQ(qorv::test::run_as_second_user([&] {
                return body() != 0 || ::symlink((vault / "precious.txt").c_str(), extra.c_str()) != 0;
              }),
              0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(vault);
    WriteState(R"({"elapsedTime": 3600})");
    stdfs::create_directories(vault);
    stdfs::rename(StateFile(), vault / "user_logs.json");
    qorv::test::write_file((vault / "precious.txt").string(), "keep me");
    const auto before = qorv::test::what_is_below(vault);
    {
      plant(c.plant);
      KeepEarlyLines();
      ControllerImplAgent agent(Settings(LoggingFlags::Enabled | LoggingFlags::InMemory, state.string(), {extra.string()}),
                                86400, 600, Callback());
      agent.Initialize();
      EXPECT_EQ(agent.IsUserLoggingEnabled(), c.userLogging);
      EXPECT_EQ(agent.RemainingSeconds(), 86400u);
      agent.DisableUserLogging();  // removes the state file, gathers the extra log
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(LogFile().parent_path() / "extra.log")));

      plant(c.plant);
      agent.EnableUserLogging();  // saves
      const auto lines = testing::RingLines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
      if (c.userLogging) {
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(state)));
        EXPECT_EQ(qorv::test::read_file(state.string()), "{\n  \"elapsedTime\": 0\n}");
      }
    }
    EXPECT_EQ(qorv::test::what_is_below(vault), before);
  }
}

// A state file is read up to a bound: a larger one, even a valid one, counts as unreadable.
TEST_F(AgentTest, OversizedStateFileKeepsTheWholePeriod) {
  WriteState(R"({"elapsedTime": 3600, "pad": ")" + std::string(kUserLogStateLimit, ' ') + "\"}");
  KeepEarlyLines();
  ControllerImplAgent agent(Settings(LoggingFlags::Enabled | LoggingFlags::InMemory, StateFile().string()), 86400,
                            600, Callback());
  agent.Initialize();
  EXPECT_EQ(agent.RemainingSeconds(), 86400u);
  const auto lines = testing::RingLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error getting saved state: Could not read user logs."),
            lines.end());
}

// A state of exactly its bound is taken, and the next save counts on from it; one byte more
// cannot be taken: the whole period again, and the file kept, never saved over.
TEST_F(AgentTest, AStateAtItsBoundIsTakenAndSavedOverOneByteMoreIsKept) {
  const std::string head = R"({"elapsedTime": 3600, "pad": ")";
  const std::string tail = "\"}";
  for (const uint64_t size : {kUserLogStateLimit, kUserLogStateLimit + 1}) {
    SCOPED_TRACE(size);
    const bool taken = size == kUserLogStateLimit;
    WriteState(head + std::string(size - head.size() - tail.size(), ' ') + tail);
    ASSERT_EQ(stdfs::file_size(StateFile()), size);
    const auto before = qorv::test::what_is_at(StateFile().parent_path(), StateFile().filename().string());
    {
      // Enabled set: no timer runs, the save below is the only one.
      ControllerImplAgent agent(Settings(LoggingFlags::Enabled | LoggingFlags::InMemory, StateFile().string()), 86400,
                                600, Callback());
      agent.Initialize();
      EXPECT_EQ(agent.RemainingSeconds(), taken ? 86400u - 3600u : 86400u);
      agent._SaveState();
    }
    if (taken) {
      EXPECT_EQ(nlohmann::json::parse(qorv::test::read_file(StateFile().string())),
                nlohmann::json({{"elapsedTime", 3600}}));
    } else {
      EXPECT_EQ(qorv::test::what_is_at(StateFile().parent_path(), StateFile().filename().string()), before);
    }
  }
}

// A state file that stands but cannot be taken (not JSON, over its bound, a folder or a FIFO at its
// name, a file others could have written) counts an unknown time: it is kept as it is, never saved
// over with a period counted from nothing, and the refused save says why.
TEST_F(AgentTest, AStateThatCannotBeTakenIsKeptAndNeverSavedOver) {
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"not JSON", [&] { WriteState(R"({"elapsedTime": 36)"); }},
      {"over its bound", [&] { WriteState(R"({"elapsedTime": 3600, "pad": ")" + std::string(kUserLogStateLimit, ' ') + "\"}"); }},
      {"a folder", [&] { stdfs::create_directories(StateFile()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(StateFile().c_str(), 0600), 0); }},
      {"open to others", [&] {
         WriteState(R"({"elapsedTime": 3600})");
         ASSERT_EQ(::chmod(StateFile().c_str(), 0646), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    stdfs::remove_all(StateFile(), ec);
    stdfs::create_directories(StateFile().parent_path());
    c.make();
    const auto before = qorv::test::what_is_at(StateFile().parent_path(), StateFile().filename().string());
    {
      // Enabled set: no timer runs, the save below is the only one.
      ControllerImplAgent agent(Settings(LoggingFlags::Enabled | LoggingFlags::InMemory, StateFile().string()), 86400,
                                600, Callback());
      agent.Initialize();
      agent._SaveState();
      const auto lines = testing::RingLines();
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "The user logs state '" + StateFile().string() +
                              "' could not be read: it is kept as it is, not saved over"),
                lines.end());
    }
    EXPECT_EQ(qorv::test::what_is_at(StateFile().parent_path(), StateFile().filename().string()), before);
  }
}

}  // namespace
}  // namespace qorv::logging
