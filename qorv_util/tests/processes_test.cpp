#include <cctype>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "test_support/waiting_program.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/service_helpers_win.h"

namespace qorv::util {
namespace {

// Stand-in programs whose names differ in letter case are found and ended together.
TEST(ProcessesTest, FindAndKillIgnoreLetterCase) {
  qorv::test::TempMachineRoot root;
  qorv::test::TempDir dir;
  // A name of this run's own: no other run's program of this root's name is in the way.
  std::string stem = "Vx";
  for (pid_t n = ::getpid(); n > 0; n /= 10) stem.push_back(static_cast<char>('a' + n % 10));
  auto cased = [&](bool upper_case, const std::string& suffix) {
    std::string name = stem + suffix;
    for (auto& c : name) c = static_cast<char>(upper_case ? std::toupper(c) : std::tolower(c));
    return name;
  };
  // The shell running a script shows the script's own file name as its image name. Each waits on
  // its standard input and so starts no other process: a child forked by a looping script would
  // show under the script's name too until it exec'd.
  const auto upper_program = dir.path() / cased(true, ".EXE");
  const auto lower_program = dir.path() / cased(false, ".exe");
  const auto other_program = dir.path() / (stem + "34.exe");
  for (const auto& program : {upper_program, lower_program, other_program}) qorv::test::write_waiting_script(program);
  qorv::test::WaitingProgram upper(upper_program, root.path().string());
  qorv::test::WaitingProgram lower(lower_program, root.path().string());
  qorv::test::WaitingProgram other(other_program, root.path().string());
  // The same name run on another machine root is another machine's: never found, never ended.
  qorv::test::TempDir elsewhere;
  const auto their_program = elsewhere.path() / "drive_c" / cased(false, ".exe");
  qorv::test::write_waiting_script(their_program);
  qorv::test::WaitingProgram theirs(their_program, elsewhere.path().string());
  // Until all four run their script, and so show under its name.
  const std::pair<const qorv::test::WaitingProgram*, std::filesystem::path> started[] = {
      {&upper, upper_program}, {&lower, lower_program}, {&other, other_program}, {&theirs, their_program}};
  for (const auto& [program, path] : started) ASSERT_TRUE(program->wait_until_named(path.filename().string())) << path;
  const std::vector<std::uint32_t> both = {static_cast<std::uint32_t>(std::min(upper.pid(), lower.pid())),
                                           static_cast<std::uint32_t>(std::max(upper.pid(), lower.pid()))};
  std::vector<std::uint32_t> ids = platform::find_process_ids(stem + ".exe");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, both);
  EXPECT_TRUE(platform::is_process_running(stem + "34.exe"));
  EXPECT_TRUE(platform::is_process_running(cased(false, ".EXE")));
  EXPECT_FALSE(platform::is_process_running((dir.path() / cased(false, ".exe")).string()));  // a folder matches nothing
  EXPECT_FALSE(platform::is_process_running(stem));
  // Several names from one look: each process once, whichever of its names matched.
  ids = platform::find_process_ids(std::vector<std::string>{stem + "34.EXE", cased(true, ".exe"), stem + ".exe", "x"});
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint32_t> all = {both[0], both[1], static_cast<std::uint32_t>(other.pid())};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(ids, all);
  EXPECT_TRUE(platform::find_process_ids(std::vector<std::string>{stem, "x.exe"}).empty());

  auto killed = platform::kill(cased(true, ".exe"));
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, both);
  for (qorv::test::WaitingProgram* program : {&upper, &lower}) EXPECT_TRUE(WIFSIGNALED(program->reap()));
  EXPECT_FALSE(platform::is_process_running(stem + ".exe"));
  EXPECT_TRUE(platform::is_process_running(stem + "34.exe"));
  siginfo_t ended{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(theirs.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(ended.si_pid, 0) << "another machine's program was ended";
}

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
