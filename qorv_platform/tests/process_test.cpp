/*
 * Runs Process against small shell scripts put on the C: drive of a temporary machine root and
 * checks what the child saw, through a pipe, its exit code or a marker file. Two tests start no
 * child: one splits a built command line back into its arguments, the other parses a hand-made
 * environment block. Where a child is started, the order is fixed: machine root and script first,
 * then arguments and variables, then the spawn, then pipe traffic, then wait, and the exit code
 * last.
 */
#include "qorv_platform/process_win.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"
#include "utils/string/string_utils.h"
#include "winapi/command_line.h"

namespace qorv::platform {
namespace {

// `relative` is a path below the C: drive, so "tools/probe" is later started as C:\tools\probe.
// The shebang line and the execute permission are both needed for the file to start as a program.
void make_script(const qorv::test::TempMachineRoot& root, const std::string& relative, const std::string& body) {
  const std::string path = root.drive_c(relative).string();
  qorv::test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Blocks until the write end of the pipe is closed, which makes ReadFile fail and ends the loop. A
// child still waiting for input would keep it here, so feed the child first.
std::string read_all(HANDLE pipe) {
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof(buffer), &n, nullptr) && n > 0) out.append(buffer, n);
  return out;
}

TEST(ProcessTest, CommandLineSplitsBackIntoTheArguments) {
  // The program is quoted even without a blank in its path, while /s and /quiet below stay bare.
  EXPECT_EQ(Process("C:\\Tools\\setup.exe").buildCommandLine(), "\"C:\\Tools\\setup.exe\"");
  Process simple("C:\\Tools\\setup.exe");
  simple.addArgument("/s");
  simple.addArgument(std::string("/quiet"));
  EXPECT_EQ(simple.buildCommandLine(), "\"C:\\Tools\\setup.exe\" /s /quiet");

  const std::vector<std::string> arguments = {"plain", "with blank", "", "tab\there", "quote\"inside",
                                              "trailing\\", "C:\\Program Files\\x\\", "\\\\server\\share",
                                              "back\\\\\"quote", "gr\xC3\xBC\xC3\x9F" "e"};
  Process process("C:\\Program Files\\Qorv\\tool.exe");
  for (const auto& argument : arguments) process.addArgument(argument);
  const auto split = qorv::winapi::split_command_line(utils::string::to_wstring(process.buildCommandLine()));
  // One more than the arguments, since element 0 is the program itself.
  ASSERT_EQ(split.size(), arguments.size() + 1);
  EXPECT_EQ(split[0], L"C:\\Program Files\\Qorv\\tool.exe");
  for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(utils::string::to_utf8(split[i + 1]), arguments[i]);
}

TEST(ProcessTest, ParseEnvironmentBlock) {
  qorv::test::LogCapture log;
  // Entries end with a NUL and the literal's own terminator adds the empty entry that closes the
  // block. A occurs twice and keeps its first value 1, B stays with an empty value, and the
  // entries that start with an equals sign or have none are dropped.
  const wchar_t block[] = L"A=1\0=C:=C:\\x\0B=\0A=2\0NOEQUALS\0QORV_X=y\0";
  const auto all = Process::parseEnvironment(block, "");
  EXPECT_EQ(all, (Process::Environment{{"A", "1"}, {"B", ""}, {"QORV_X", "y"}}));
  EXPECT_EQ(Process::parseEnvironment(block, "QORV_"), (Process::Environment{{"QORV_X", "y"}}));
  EXPECT_TRUE(Process::parseEnvironment(L"\0", "").empty());
  bool warned = false;
  for (const auto& line : log.lines())
    if (line == "[warning] Skipped malformed or hidden environment variable: =C:=C:\\x") warned = true;
  EXPECT_TRUE(warned);
}

TEST(ProcessTest, SpawnWithPipesEnvironmentAndExitCode) {
  qorv::test::TempMachineRoot root;
  make_script(root, "tools/probe",
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
              "printf 'FOO=%s\\n' \"$FOO\"\n"
              "printf 'PATH=%s\\n' \"${PATH:+set}\"\n"
              "read line; printf 'IN=%s\\n' \"$line\"\n"
              "printf 'err' >&2\n"
              "exit 7\n");
  ::setenv("FOO", "inherited", 1);
  Process process("C:\\tools\\probe");
  process.addArgument("two words");
  process.addArgument("x\"y");
  process.setEnvironmentVariable("FOO", "mine");
  // The list names the child's standard streams to pipe. 2 is not in it, so channel(2) below is
  // empty.
  ASSERT_TRUE(process.spawn(false, {0, 1}));
  auto input = process.channel(0);
  auto output = process.channel(1);
  ASSERT_TRUE(input && output);
  EXPECT_FALSE(process.channel(2));
  EXPECT_FALSE(output->isOpen(1));  // the child's end went to the child
  DWORD written = 0;
  // Index 1 of a channel is its write end and index 0 its read end. The script waits in `read`
  // until this line arrives.
  ASSERT_TRUE(WriteFile(input->handle(1), "hello\n", 6, &written, nullptr));
  EXPECT_TRUE(input->close(1));
  // The first close used up the handle, so a second one reports false.
  EXPECT_FALSE(input->close(1));
  // Read to the end before waiting: a child blocked on a full pipe would not exit.
  const std::string out = read_all(output->handle(0));
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(process.exitCode(), 7);
  // The value set on the Process wins over the inherited one; the rest is inherited.
  EXPECT_EQ(out, "[two words]\n[x\"y]\nFOO=mine\nPATH=set\nIN=hello\n");
  ::unsetenv("FOO");
}

TEST(ProcessTest, WithoutVariablesTheChildInheritsAndNothingIsPiped) {
  qorv::test::TempMachineRoot root;
  const std::string marker = (root.path() / "marker").string();
  make_script(root, "tools/mark", "printf '%s' \"$QORV_MARK\" > \"$1\"\n");
  ::setenv("QORV_MARK", "from parent", 1);
  Process process("C:\\tools\\mark");
  process.addArgument(marker);
  // With no variable set on the Process there is no block to pass, which is how the child comes to
  // inherit the parent's environment.
  EXPECT_TRUE(process.buildEnvironment(nullptr).empty());
  ASSERT_TRUE(process.spawn(false, {}));
  EXPECT_FALSE(process.channel(0) || process.channel(1) || process.channel(2));
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_EQ(qorv::test::read_file(marker), "from parent");
  ::unsetenv("QORV_MARK");

  // Without a spawn there is nothing to wait for, and the exit code stays at -1.
  Process never("C:\\tools\\mark");
  EXPECT_FALSE(never.wait());
  EXPECT_EQ(never.exitCode(), -1);
  Process missing("C:\\tools\\none");
  EXPECT_FALSE(missing.spawn(false, {1}));
  // A failed spawn leaves no channel behind, although stream 1 was asked for.
  EXPECT_FALSE(missing.channel(1));
}

TEST(ProcessTest, FromSystemRunsAsTheSessionUser) {
  qorv::test::TempMachineRoot root;
  const std::string marker = (root.path() / "user").string();
  make_script(root, "tools/who", "printf '%s' \"$USERNAME\" > \"$1\"\n");
  // The caller is SYSTEM in session 0 while alice holds console session 1, so the name in the
  // marker tells whose environment the child got.
  qorv::test::write_file((root.path() / "machine.json").string(),
                         R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"}],
                             "console_session": {"id": 1, "user": "alice"},
                             "process": {"user": "SYSTEM", "session": 0, "service": true}})");
  Process process("C:\\tools\\who");
  process.addArgument(marker);
  ASSERT_TRUE(process.spawnFromSystemAsCurrentUser(false));
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(qorv::test::read_file(marker), "alice");  // the user's environment, not SYSTEM's

  // The console session remains but has no user, so there is no token to start the child with.
  qorv::test::write_file((root.path() / "machine.json").string(),
                         R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"}],
                             "console_session": {"id": 1, "user": ""},
                             "process": {"user": "SYSTEM", "session": 0, "service": true}})");
  qorv::test::LogCapture log;
  Process nobody("C:\\tools\\who");
  EXPECT_FALSE(nobody.spawnFromSystemAsCurrentUser(true));
  ASSERT_FALSE(log.lines().empty());
  // Searching from position 0 makes this a prefix check, because the error number follows the
  // text.
  EXPECT_EQ(log.lines().back().rfind("[error] Failed to obtain access token (WTSQueryUserToken), error: ", 0), 0u);
}

}  // namespace
}  // namespace qorv::platform
