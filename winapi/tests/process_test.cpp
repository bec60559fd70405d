#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tlhelp32.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/launched_child.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "test_support/waiting_program.h"
#include "winapi/command_line.h"

// The snapshot's own readers, below the calls.
#include "machine_processes.h"
#include "process_image.h"

namespace {

using qorv::winapi::quote_argument;
using qorv::winapi::split_command_line;

struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> args;
};

TEST(CommandLine, SplitsAsWindowsDoes) {
  const SplitCase cases[] = {
      {L"tool.exe a b", {L"tool.exe", L"a", L"b"}},
      {L"\"C:\\Program Files\\t.exe\" /s /quiet", {L"C:\\Program Files\\t.exe", L"/s", L"/quiet"}},
      {L"t \"a b\"  \t c", {L"t", L"a b", L"c"}},
      {L"t \"\" x", {L"t", L"", L"x"}},                           // empty argument
      {L"t \"\"", {L"t", L""}},
      {L"t a\\\\\\\"b", {L"t", L"a\\\"b"}},                      // 3 backslashes + quote: \ and "
      {L"t a\\\\\"b c\" d", {L"t", L"a\\b c", L"d"}},             // 2 backslashes + quote: \ and open
      {L"t a\\\\\\\\\"b\"", {L"t", L"a\\\\b"}},                   // 4 backslashes + quote: \\ and open
      {L"t a\\b\\\\c", {L"t", L"a\\b\\\\c"}},                     // backslashes before no quote stay
      {L"t C:\\dir\\", {L"t", L"C:\\dir\\"}},                     // trailing backslash
      {L"t \"C:\\dir\\\\\"", {L"t", L"C:\\dir\\"}},               // trailing backslash inside quotes
      {L"t \"a\"\"b\"", {L"t", L"a\"b"}},                         // doubled quote inside quotes
      {L"t \"a\\\"b\"", {L"t", L"a\"b"}},
      {L"t ab\"c d\"e f", {L"t", L"abc de", L"f"}},              // quotes inside a word
      {L"\"C:\\a\\\"b c", {L"C:\\a\\b", L"c"}},                  // the program name knows no escapes
      {L"C:\\a\\b.exe\"x y\"", {L"C:\\a\\b.exex y"}},                // and its quotes only keep blanks in
      {L"\"C:\\P\\x.exe\"abc d", {L"C:\\P\\x.exeabc", L"d"}},
      {L"C:\\a\"b c\"\\x.exe /q", {L"C:\\ab c\\x.exe", L"/q"}},
      {L"\"\" x", {L"", L"x"}},
      {L"t \"a\"\"b c\"", {L"t", L"a\"b c"}},                         // doubled quote: quoting goes on
      {L"t \"unterminated arg", {L"t", L"unterminated arg"}},
      {L"t    ", {L"t"}},
      {L"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << "line: " << (&c - cases);
}

// CommandLineToArgvW's own rules: the program name ends at its closing quote, and a doubled quote
// inside quotes ends quoting.
TEST(CommandLine, ShellSplitsByItsOwnRules) {
  const SplitCase cases[] = {
      {L"\"C:\\P\\x.exe\"abc d", {L"C:\\P\\x.exe", L"abc", L"d"}},
      {L"\"C:\\Program Files\\x.exe\" /i", {L"C:\\Program Files\\x.exe", L"/i"}},
      {L"C:\\a\"b c\"\\x.exe", {L"C:\\a\"b", L"c\\x.exe"}},
      {L"t \"a\"\"b c\"", {L"t", L"a\"b", L"c"}},
      {L"t \"a\\\"b\" c\\\\\"d e\"", {L"t", L"a\"b", L"c\\d e"}},
      {L"t \"\" x", {L"t", L"", L"x"}},
      {L"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qorv::winapi::split_shell_command_line(c.line), c.args) << "line: " << (&c - cases);
}

TEST(CommandLine, QuotingSurvivesSplitting) {
  // Backslashes before a closing quote are doubled, or the quote would be taken as text.
  const std::wstring args[] = {L"plain", L"", L"a b", L"a\"b", L"C:\\dir\\", L"C:\\my dir\\",
                               L"C:\\my dir\\\\", L"\\\\server\\share\\", L"x\\\"y", L"\t"};
  std::wstring line = L"prog";
  std::vector<std::wstring> expected = {L"prog"};
  for (const auto& a : args) {
    line += L" " + quote_argument(a);
    expected.push_back(a);
  }
  EXPECT_EQ(split_command_line(line), expected);
}

// A script at a mapped Windows path that records its arguments and exits with a code.
std::filesystem::path write_script(const qorv::test::TempMachineRoot& root, const std::string& relative,
                                   const std::string& body) {
  auto path = root.drive_c(relative);
  qorv::test::write_file(path.string(), "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

DWORD run_and_wait(std::wstring command_line, DWORD flags = 0, void* environment = nullptr,
                   const wchar_t* folder = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, flags, environment, folder, &si, &pi))
    return 0xDEAD0000 | GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(CreateProcess, ScriptAtAMappedPathSeesWindowsSplitArgumentsAndReturnsItsExitCode) {
  qorv::test::TempMachineRoot root;
  write_script(root, "Tools/VSTO/tool.exe", "printf '[%s]\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\nexit 7\n");
  DWORD code = run_and_wait(
      L"\"C:\\tools\\vsto\\TOOL.EXE\" /install \"C:\\ProgramData\\Qorvshrd\\Plugins\\Word\\a b.vsto\" "
      L"/silent \"\" x\\\"y C:\\dir\\");
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Tools/VSTO/args.txt").string()),
            "[/install]\n[C:\\ProgramData\\Qorvshrd\\Plugins\\Word\\a b.vsto]\n[/silent]\n[]\n[x\"y]\n[C:\\dir\\]\n");
}

TEST(CreateProcess, UnquotedProgramWithBlanksAndMissingExtensionAreFound) {
  qorv::test::TempMachineRoot root;
  write_script(root, "Program Files/Qorv/run.exe", "exit 4\n");
  EXPECT_EQ(run_and_wait(L"C:\\Program Files\\Qorv\\run.exe arg"), 4u);
  EXPECT_EQ(run_and_wait(L"\"C:\\Program Files\\Qorv\\run\""), 4u);
}

TEST(CreateProcess, EnvironmentBlockAndWorkingFolder) {
  qorv::test::TempMachineRoot root;
  write_script(root, "t/env.exe", "printf '%s|%s|%s' \"$QORV_A\" \"$QORV_B\" \"$(pwd)\" > \"$(dirname \"$0\")/out.txt\"\n");
  std::filesystem::create_directories(root.drive_c("work"));
  const wchar_t block[] = L"QORV_A=1\0QORV_B=caf\u00e9\0PATH=/usr/bin:/bin\0";
  EXPECT_EQ(run_and_wait(L"C:\\t\\env.exe", CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(block), L"C:\\Work"), 0u);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("t/out.txt").string()),
            "1|caf\xc3\xa9|" + std::filesystem::canonical(root.drive_c("work")).string());
}

TEST(CreateProcess, StandardStreamsThroughPipesAndStillActiveWhileRunning) {
  qorv::test::TempMachineRoot root;
  write_script(root, "t/cat.exe", "cat\nexit 3\n");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  ASSERT_TRUE(CreatePipe(&in_read, &in_write, &sa, 0));
  ASSERT_TRUE(CreatePipe(&out_read, &out_write, &sa, 0));
  ASSERT_TRUE(SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0));
  ASSERT_TRUE(SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"C:\\t\\cat.exe";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                             nullptr, &si, &pi));
  CloseHandle(in_read);
  CloseHandle(out_write);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);  // cat waits for its input
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(in_write, "hello", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  CloseHandle(in_write);
  std::string out;
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(out_read, buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  for (HANDLE h : {out_read, pi.hProcess, pi.hThread}) CloseHandle(h);
}

TEST(CreateProcess, FailuresGiveWindowsErrorCodes) {
  qorv::test::TempMachineRoot root;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring missing = L"C:\\nowhere\\tool.exe /x";
  EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  qorv::test::write_file(root.drive_c("t/plain.exe").string(), "not a program");
  ::chmod(root.drive_c("t/plain.exe").c_str(), 0755);
  std::wstring plain = L"C:\\t\\plain.exe";
  EXPECT_FALSE(CreateProcessW(nullptr, plain.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  ::chmod(root.drive_c("t/plain.exe").c_str(), 0644);
  EXPECT_FALSE(CreateProcessW(nullptr, plain.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  write_script(root, "t/ok.exe", "exit 0\n");
  std::wstring ok = L"C:\\t\\ok.exe";
  EXPECT_FALSE(CreateProcessW(nullptr, ok.data(), nullptr, nullptr, FALSE, 0, nullptr, L"C:\\no\\such\\dir", &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // Handles of the wrong kind.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(event, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(TerminateProcess(event, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

HANDLE start(const std::wstring& command) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring line = command;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

TEST(Processes, SnapshotFindsByNameAndImagePathComesBackInDriveForm) {
  qorv::test::TempMachineRoot root;
  // Lives only as long as this test: a test stopped midway leaves no program of that name behind,
  // which another test's snapshot of the machine would find.
  write_script(root, "Windows/explorer.exe",
               "while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 0.1; done\n");
  // Started through a second program, so this process does not know the image itself.
  write_script(root, "t/launcher.exe", "\"$(dirname \"$0\")/../Windows/explorer.exe\" &\nwait\n");
  HANDLE launcher = start(L"C:\\t\\launcher.exe");
  ASSERT_NE(launcher, nullptr);
  const DWORD launcher_id = GetProcessId(launcher);
  // The launcher's own child: another test may run a program of that name meanwhile.
  const DWORD found = qorv::test::wait_for_launched_child(launcher_id, L"explorer.exe");
  ASSERT_NE(found, 0u);
  // A look of the test's own: the whole list, ended as the platform ends it.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPALL, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool listed = false;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    listed = listed || (entry.th32ProcessID == found && std::wstring(entry.szExeFile) == L"explorer.exe" &&
                        entry.th32ParentProcessID == launcher_id);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  CloseHandle(snapshot);
  EXPECT_TRUE(listed);
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, found);
  ASSERT_NE(process, nullptr);
  wchar_t name[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, name, &size));
  EXPECT_EQ(std::wstring(name, size), L"C:\\Windows\\explorer.exe");
  // Growing buffer, as callers do: too small first.
  std::vector<wchar_t> small(8);
  EXPECT_EQ(K32GetModuleFileNameExW(process, nullptr, small.data(), 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  size = 4;
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(TerminateProcess(process, 15));
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 15u);
  EXPECT_FALSE(TerminateProcess(process, 15));  // already ended
  EXPECT_EQ(WaitForSingleObject(launcher, 10000), WAIT_OBJECT_0);
  CloseHandle(process);
  CloseHandle(launcher);
}

// The ids of the processes named `name` (of any name when empty) in a snapshot of the machine root
// of the moment. With `started`, children of this process that it does not hold are left out: what
// other tests of this program started and left ended, unreaped, goes with this process, which is
// the root's as the one taking the snapshot.
std::set<DWORD> snapshot_ids(const std::wstring& name, const std::map<DWORD, std::string>* started = nullptr) {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    if ((name.empty() || name == entry.szExeFile) &&
        (started == nullptr || entry.th32ParentProcessID != static_cast<DWORD>(::getpid()) ||
         started->count(entry.th32ProcessID) != 0))
      ids.insert(entry.th32ProcessID);
  CloseHandle(snapshot);
  return ids;
}

// Each machine root is a machine of its own: programs of one name run under two roots, beside and
// outside them, and each root's snapshot holds exactly its own.
TEST(Processes, EachRootsSnapshotHoldsOnlyItsOwnProcesses) {
  qorv::test::TempMachineRoot a;
  qorv::test::TempDir top;
  const std::filesystem::path b = top.path() / "b";
  const std::string program = "Windows/probe.exe";
  const std::filesystem::path image_a = a.drive_c(program), image_b = b / "drive_c" / program,
                              outside = top.path() / "bin/probe.exe";
  // Folders of B that are no drive, and one beside B whose name ends where B's drive letters stand.
  const std::filesystem::path not_a_drive = b / "drive_C" / program, two_letters = b / "drive_cc" / program,
                              lined_up = top.path() / (std::string(std::string("b/drive_").size() - 1, 'x') + "c") / program;
  // The first and last drive letters, and the characters either side of them, which are none.
  const std::filesystem::path drive_a = b / "drive_a" / program, drive_z = b / "drive_z" / program,
                              before_a = b / "drive_`" / program, after_z = b / "drive_{" / program;
  std::filesystem::create_directory_symlink(a.path(), top.path() / "link-to-a");
  struct Row {
    const char* what;
    std::filesystem::path image;
    std::string root;  // its QORV_MACHINE_ROOT, none when empty
    bool other_user;
    bool ended;
    bool in_a, in_b;
  };
  const Row rows[] = {
      {"A's program for A", image_a, a.path().string(), false, false, true, false},
      {"B's program for B", image_b, b.string(), false, false, false, true},
      {"A's program naming no root", image_a, "", false, false, true, false},
      {"B's program naming no root", image_b, "", false, false, false, true},
      {"A's program for B", image_a, b.string(), false, false, false, true},
      {"a program outside both for A", outside, a.path().string(), false, false, true, false},
      {"a program outside both naming no root", outside, "", false, false, false, false},
      {"B named from its parent folder", outside, "./b/", false, false, false, true},
      {"A named through a link: not looked up", outside, (top.path() / "link-to-a").string(), false, false, false, false},
      {"B's folder drive_C, naming no root", not_a_drive, "", false, false, false, false},
      {"B's folder drive_cc, naming no root", two_letters, "", false, false, false, false},
      {"a folder lined up with B's drives, naming no root", lined_up, "", false, false, false, false},
      {"B's drive a, naming no root", drive_a, "", false, false, false, true},
      {"B's drive z, naming no root", drive_z, "", false, false, false, true},
      {"B's folder drive_`, naming no root", before_a, "", false, false, false, false},
      {"B's folder drive_{, naming no root", after_z, "", false, false, false, false},
      {"ended, unreaped: with its parent, this test", image_b, b.string(), false, true, true, true},
      {"A's program for A as another user", image_a, a.path().string(), true, false, true, false},
      {"B's program for B as another user", image_b, b.string(), true, false, false, true},
  };
  for (const Row& row : rows)
    if (!std::filesystem::exists(row.image)) qorv::test::write_waiting_script(row.image);
  const bool as_root = qorv::test::can_run_as_second_user();
  if (as_root) {
    qorv::test::let_second_user_reach(a.path(), a.drive_c("Windows"));
    qorv::test::let_second_user_reach(top.path(), b / "drive_c" / "Windows");
  }
  std::vector<std::unique_ptr<qorv::test::WaitingProgram>> started;
  std::set<DWORD> want_a, want_b;
  std::map<DWORD, std::string> what;
  for (const Row& row : rows) {
    if (row.other_user && !as_root) continue;  // only root may start another user's program
    started.push_back(std::make_unique<qorv::test::WaitingProgram>(row.image, row.root, top.path(), row.other_user));
    const pid_t pid = started.back()->pid();
    ASSERT_GT(pid, 0) << row.what;
    if (row.ended) {
      ASSERT_TRUE(started.back()->end_unreaped()) << row.what;
    }
    what[static_cast<DWORD>(pid)] = row.what;
    if (row.in_a) want_a.insert(static_cast<DWORD>(pid));
    if (row.in_b) want_b.insert(static_cast<DWORD>(pid));
  }
  // Until every one runs its script: what is not listed is then left out, not yet to come.
  for (const auto& program : started) ASSERT_TRUE(program->wait_until_named("probe.exe")) << what[program->pid()];
  const auto named = [&](const std::set<DWORD>& ids) {
    std::string text;
    for (DWORD id : ids) text += "\n  " + (what.count(id) ? what[id] : "another process, " + std::to_string(id));
    return text;
  };
  EXPECT_EQ(snapshot_ids(L"probe.exe"), want_a) << "A's snapshot holds:" << named(snapshot_ids(L"probe.exe"));
  // Nothing else of the host, whatever its name: no kernel thread, no process of another root or of
  // none; this test is A's as the process that takes the snapshot.
  std::set<DWORD> a_whole = want_a;
  a_whole.insert(static_cast<DWORD>(::getpid()));
  what[static_cast<DWORD>(::getpid())] = "this test";
  EXPECT_EQ(snapshot_ids(L"", &what), a_whole) << "A's whole snapshot holds:" << named(snapshot_ids(L"", &what));
  ::setenv("QORV_MACHINE_ROOT", b.c_str(), 1);
  EXPECT_EQ(snapshot_ids(L"probe.exe"), want_b) << "B's snapshot holds:" << named(snapshot_ids(L"probe.exe"));
  // The same machine, named here through a link: its programs' images lie below the link's target,
  // and the link's own name is this root's.
  ::setenv("QORV_MACHINE_ROOT", (top.path() / "link-to-a").c_str(), 1);
  std::set<DWORD> by_link = want_a;
  for (const auto& [pid, row] : what)
    if (row.rfind("A named through a link", 0) == 0) by_link.insert(pid);
  EXPECT_EQ(snapshot_ids(L"probe.exe"), by_link) << "A's snapshot by a link holds:" << named(snapshot_ids(L"probe.exe"));
  // The same, named relative to this process's working folder.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(top.path());
  ::setenv("QORV_MACHINE_ROOT", "b", 1);
  EXPECT_EQ(snapshot_ids(L"probe.exe"), want_b) << "B's snapshot by a relative path holds:" << named(snapshot_ids(L"probe.exe"));
  std::filesystem::current_path(here);
  // No machine to take a snapshot of.
  ::setenv("QORV_MACHINE_ROOT", outside.c_str(), 1);
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  ::setenv("QORV_MACHINE_ROOT", a.path().c_str(), 1);
}

// What a snapshot reads of a process is taken whole or not at all, and an ended process's image is
// told from a gone one's.
TEST(Processes, ProcessFilesAreReadWholeOrNotAtAll) {
  qorv::test::TempDir dir;
  const std::string big(40000, 'e');  // more than one read
  qorv::test::write_file((dir.path() / "big").string(), big);
  qorv::test::write_file((dir.path() / "empty").string(), "");
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink("big", dir.path() / "link");
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* name;
    std::size_t cap;
    bool read;
    std::string bytes;
  } cases[] = {
      {"big", big.size(), true, big},     {"big", big.size() - 1, false, ""}, {"empty", 10, true, ""},
      {"gone", 10, false, ""},            {"folder", 10, false, ""},          {"link", big.size(), false, ""},
  };
  for (const Case& c : cases) {
    std::string bytes;
    // A call interrupted before says nothing of this one's reads.
    errno = EINTR;
    EXPECT_EQ(qorv::winapi::detail::read_small_file_at(folder, c.name, c.cap, bytes), c.read) << c.name << " " << c.cap;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  ::close(folder);

  qorv::test::write_waiting_script(dir.path() / "probe.exe");
  qorv::test::WaitingProgram child(dir.path() / "probe.exe");
  ASSERT_TRUE(child.wait_until_named("probe.exe"));
  const int proc = ::open(("/proc/" + std::to_string(child.pid())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  std::string image;
  EXPECT_EQ(qorv::winapi::detail::linux_image_path_at(proc, image), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(image, (dir.path() / "probe.exe").string());
  ASSERT_TRUE(child.end_unreaped());
  EXPECT_EQ(qorv::winapi::detail::linux_image_path_at(proc, image), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
  EXPECT_EQ(qorv::winapi::detail::linux_image_path_at(proc, image), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ::close(proc);
}

TEST(Processes, TerminatedChildReportsTheGivenCodeAndWaitTimesOut) {
  qorv::test::TempMachineRoot root;
  write_script(root, "t/sleeper.exe", "exec sleep 30\n");
  HANDLE process = start(L"C:\\t\\sleeper.exe");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 20), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(process, 0x2A));
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 0x2Au);
  // Our own process: still running, image in drive form (Z: for a path outside the root).
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(self).rfind(L"Z:\\", 0), 0u);
  CloseHandle(process);
}

TEST(Processes, StartedProgramsInheritNoNamedObject) {
  qorv::test::TempMachineRoot root;
  write_script(root, "t/sleeper.exe", "echo running\nexec sleep 30\n");
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, L"Global\\kept_by_nobody");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\owned_here");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_read, out_write;
  ASSERT_TRUE(CreatePipe(&out_read, &out_write, &sa, 0));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_write;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"C:\\t\\sleeper.exe";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(out_write);
  // Once the program runs, it holds nothing of this process.
  char buffer[8];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(out_read, buffer, sizeof(buffer), &got, nullptr));
  CloseHandle(event);
  ASSERT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  // With the last handle of this process gone, the names make new objects.
  event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\kept_by_nobody");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  mutex = CreateMutexW(nullptr, FALSE, L"Global\\owned_here");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  for (HANDLE h : {event, mutex, out_read, pi.hProcess, pi.hThread}) CloseHandle(h);
}

// With no descriptor number to spare, a running process is still opened (known by its number), and
// one that is gone is still not.
TEST(Processes, OpenProcessWithNoDescriptorToSpare) {
  const pid_t parent = ::getpid();
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const pid_t child = ::fork();
  if (child == 0) {
    // The sanitizer's check of an object's type asks the kernel, through a pipe of its own, whether
    // the object's type table can be read, once for each type it meets, and keeps the answer: with
    // no descriptor to spare it would find every object's type bad. The same open, made while
    // descriptors are to spare, has it meet them first.
    CloseHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(parent)));
    const rlimit none{3, 3};  // the standard streams' numbers only
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(parent));
    if (process == nullptr) ::_exit(11);
    if (OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(gone)) != nullptr) ::_exit(13);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
