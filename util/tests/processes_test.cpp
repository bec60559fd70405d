/*
 * Checks process look-up and killing against real child processes, and the session, token and user
 * queries against a described machine. The first test starts shell scripts under chosen names,
 * waits until they can be found, kills them by name and reaps them. The second writes a
 * machine.json into a new root for each case and compares the answers with the expected row.
 */
#include <cctype>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "util/platform_win.h"
#include "util/service_helpers_win.h"

extern char** environ;

namespace qorv::util {
namespace {

// Runs an endless shell script as a child process, so it stays visible until something kills it.
// The caller must reap the returned process id with waitpid.
pid_t start_script(const std::string& path) {
  qorv::test::write_file(path, "#!/bin/sh\nwhile true; do sleep 0.2; done\n");
  ::chmod(path.c_str(), 0755);
  pid_t pid = 0;
  // argv needs writable characters, so the path is copied.
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Stand-in programs whose names differ in letter case are found and ended together.
TEST(ProcessesTest, FindAndKillIgnoreLetterCase) {
  qorv::test::TempMachineRoot root;
  qorv::test::TempDir dir;
  // Look-ups see every process of the machine: a name of this run's own keeps other runs out.
  std::string stem = "Vx";
  // Spells the process id in letters, last digit first: 4321 adds "bcde" and gives "Vxbcde".
  for (pid_t n = ::getpid(); n > 0; n /= 10) stem.push_back(static_cast<char>('a' + n % 10));
  auto cased = [&](bool upper_case, const std::string& suffix) {
    std::string name = stem + suffix;
    for (auto& c : name) c = static_cast<char>(upper_case ? std::toupper(c) : std::tolower(c));
    return name;
  };
  // The shell running a script shows the script's own file name as its image name.
  const pid_t upper = start_script((dir.path() / cased(true, ".EXE")).string());
  const pid_t lower = start_script((dir.path() / cased(false, ".exe")).string());
  // Shares the stem but not the whole name, so it must survive the kill below; a prefix match
  // would end it too.
  const pid_t other = start_script((dir.path() / (stem + "34.exe")).string());
  std::vector<std::uint32_t> ids;
  // Gives up after 200 tries of 10 ms, about two seconds, and lets the comparison below fail.
  for (int i = 0; i < 200 && ids.size() < 2; ++i) {  // until both have exec'd their script
    ids = platform::find_process_ids(stem + ".exe");
    if (ids.size() < 2) ::usleep(10000);
  }
  // Look-up order is not relied on; both sides are put in ascending order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(std::min(upper, lower)),
                                              static_cast<std::uint32_t>(std::max(upper, lower))}));
  EXPECT_TRUE(platform::is_process_running(cased(false, ".EXE")));
  EXPECT_FALSE(platform::is_process_running((dir.path() / cased(false, ".exe")).string()));  // a folder matches nothing
  // The name without its extension must not match.
  EXPECT_FALSE(platform::is_process_running(stem));

  auto killed = platform::kill(cased(true, ".exe"));
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, ids);
  // Both are children of this test, so waitpid can confirm that a signal ended them. It also reaps
  // them, so no dead entry is left for the look-up that follows.
  for (pid_t pid : {upper, lower}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_FALSE(platform::is_process_running(stem + ".exe"));
  EXPECT_TRUE(platform::is_process_running(stem + "34.exe"));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The three rows are a service with alice at the console, a service with nobody there, and alice's
// own process. Only the first yields a token; with no console user the session is 0 and the name
// falls back to SYSTEM.
TEST(ProcessesTest, SessionsConsoleUserAndService) {
  struct Case {
    const char* machine;
    std::uint32_t session;
    bool token;
    bool service;
    const char* user;
  } cases[] = {
      {R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"}],
           "console_session": {"id": 1, "user": "alice"}, "process": {"user": "SYSTEM", "session": 0, "service": true}})",
       1, true, true, "alice"},
      {R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"}],
           "console_session": {"id": 1, "user": ""}, "process": {"user": "SYSTEM", "session": 0, "service": true}})",
       0, false, true, "SYSTEM"},
      {R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"}],
           "console_session": {"id": 1, "user": "alice"}, "process": {"user": "alice", "session": 1, "service": false}})",
       1, false, false, "alice"},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps one machine description from leaking into the next.
    qorv::test::TempMachineRoot root;
    qorv::test::write_file((root.path() / "machine.json").string(), c.machine);
    EXPECT_EQ(get_active_session_id(), c.session);
    HANDLE token = active_console_primary_access_token(2);
    EXPECT_EQ(token != INVALID_HANDLE_VALUE, c.token);
    if (token != INVALID_HANDLE_VALUE) CloseHandle(token);
    EXPECT_EQ(running_as_service(), c.service);
    EXPECT_EQ(platform::username(), c.user);
  }
}

}  // namespace
}  // namespace qorv::util
