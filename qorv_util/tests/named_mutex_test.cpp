#include "qorv_util/named_mutex.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/kernel_object_security.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"

extern char** environ;

namespace qorv::util {
namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A child process that holds the mutex; it releases it (or dies) when told.
class Holder {
 public:
  Holder(const std::string& name, const char* mode) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = qorv::build::named_mutex_child;
    std::string arg_name = name, arg_mode = mode;
    char* argv[] = {program.data(), arg_name.data(), arg_mode.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    char text[8] = {};
    EXPECT_EQ(::read(from_child[0], text, 7), 7);  // "locked\n"
    ::close(from_child[0]);
  }
  void release() { EXPECT_EQ(::write(to_child_, "go\n", 3), 3); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(to_child_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int to_child_ = -1;
};

TEST(NamedMutexTest, KernelNameIsGlobalWithSlashes) {
  EXPECT_EQ(NamedMutex::kernel_name("AmbitPlus_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F"),
            "Global\\qorv.hpp:AmbitPlus_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F");
  EXPECT_EQ(NamedMutex::kernel_name("Local\\a\\b"), "Global\\qorv.hpp:Local/a/b");
}

// The small logger reads its settings once per process, at its first message: the check runs in a
// process of its own, where nothing has logged before the setting is stored.
TEST(NamedMutexTest, EmptyNameHasNoObjectAndReportsTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool as_expected = false;
        {
          qorv::test::TempMachineRoot root;
          const DWORD to_stdout = 1;  // the small logger's console output for this executable
          const LSTATUS stored = RegSetKeyValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvex\\xLog\\xlog\\util_tests",
                                                 L"loggingoutput", REG_DWORD, &to_stdout, sizeof(to_stdout));
          testing::internal::CaptureStdout();
          bool locked = true;
          bool unlocked = true;
          {
            NamedMutex mutex("", 0, true);  // returns at once, no wait
            locked = mutex.lock();
            unlocked = mutex.unlock();
          }
          const std::string out = testing::internal::GetCapturedStdout();
          as_expected = stored == ERROR_SUCCESS && !locked && !unlocked &&
                        out.find("named_mutex.cpp(") != std::string::npos &&
                        out.find("): ASSERT FAILURE! Expression: m_hMutex != NULL") != std::string::npos &&
                        out.find("closed handle") == std::string::npos;
          if (!as_expected)
            std::fprintf(stderr, "stored %ld, lock %d, unlock %d, output:\n%s", static_cast<long>(stored),
                         static_cast<int>(locked), static_cast<int>(unlocked), out.c_str());
        }
        std::_Exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NamedMutexTest, TimeOutIsSecondsAndHalvesAfterEachTimeOut) {
  qorv::test::TempMachineRoot root;
  Holder holder("shared", "hold");
  NamedMutex mutex("shared", 1, false);
  auto start = Clock::now();
  EXPECT_FALSE(mutex.lock());  // held by the other process: a time-out, told apart from ownership
  const long first = elapsed_ms(start);
  EXPECT_GE(first, 900);
  EXPECT_LT(first, 10000);
  start = Clock::now();
  EXPECT_FALSE(mutex.lock());
  const long second = elapsed_ms(start);
  EXPECT_GE(second, 450);
  EXPECT_LT(second, first);
  holder.release();
  EXPECT_TRUE(mutex.lock());  // handed over
  EXPECT_TRUE(mutex.unlock());
  EXPECT_EQ(holder.wait(), 0);
}

// Machine-wide: a holder in the user's session keeps the mutex from the service in session 0.
TEST(NamedMutexTest, HeldAcrossSessions) {
  qorv::test::TempMachineRoot root;
  Holder holder("across", "hold");  // session 1, the console user's
  auto info = qorv::winapi::load_machine_info();
  info.process_user = L"SYSTEM";
  info.process_session = 0;
  info.service = true;
  qorv::winapi::save_machine_info(info);
  NamedMutex service("across", 1, false);
  EXPECT_FALSE(service.lock());
  holder.release();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(service.lock());
  EXPECT_TRUE(service.unlock());
}

TEST(NamedMutexTest, AbandonedByADeadHolderCountsAsAcquired) {
  qorv::test::TempMachineRoot root;
  Holder holder("dying", "die");
  EXPECT_EQ(holder.wait(), 0);
  NamedMutex mutex("dying", 5, false);
  EXPECT_TRUE(mutex.lock());
  EXPECT_TRUE(mutex.unlock());
}

TEST(NamedMutexTest, AutoLockHoldsForTheObjectsLife) {
  qorv::test::TempMachineRoot root;
  {
    NamedMutex held("scoped", 0, true);
    std::thread other([] {
      NamedMutex second("scoped", 1, false);
      EXPECT_FALSE(second.lock());
    });
    other.join();
  }
  std::thread after([] {
    NamedMutex second("scoped", 1, false);
    EXPECT_TRUE(second.lock());
    EXPECT_TRUE(second.unlock());
  });
  after.join();
}

// SYSTEM and Administrators have full access, interactive users wait and release; an interactive
// standard user who finds the mutex made by the service asks for just that and gets it.
// Last: the small logger reads its settings once, at the first mutex of the process.
TEST(NamedMutexTest, InteractiveUsersMayTakeTurnsOnTheServicesMutex) {
  qorv::test::TempMachineRoot root;
  NamedMutex service("Shared", 1, false);
  HANDLE reader = OpenMutexW(READ_CONTROL, FALSE, L"Global\\qorv.hpp:Shared");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(qorv::test::kernel_object_dacl(reader), L"D:(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)(A;;0x100001;;;IU)");
  CloseHandle(reader);
  qorv::test::become_standard_user();
  NamedMutex user("Shared", 1, false);
  ASSERT_TRUE(user.lock());
  EXPECT_TRUE(user.unlock());
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Global\\qorv.hpp:Shared"), nullptr);
}

}  // namespace
}  // namespace qorv::util
