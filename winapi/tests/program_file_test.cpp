// Programs opened for a start from a privileged process: where they may lie, and that the opened
// file checked is the one that runs, with a real second user changing her folder in between.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wincrypt.h>
#include <windows.h>
#include <wtsapi32.h>

#include <filesystem>
#include <string>

#include "second_user.h"
#include "verify_trust.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "winapi/authenticode.h"
#include "winapi/program_file.h"

namespace {

namespace fs = std::filesystem;
using qorv::winapi::create_process_from_file;
using qorv::winapi::open_program_file;

constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

void make_folder(const fs::path& folder, fs::perms perms = kOpen) {
  fs::create_directories(folder);
  fs::permissions(folder, perms);
}

void write_program(const fs::path& path, const std::string& body, fs::perms perms = kOpen) {
  qorv::test::write_file(path.string(), "#!/bin/sh\n" + body);
  fs::permissions(path, perms);
}

std::wstring windows(const fs::path& linux_path) { return L"Z:" + linux_path.wstring(); }

// Opens and answers the error (0 when opened), closing what was opened.
DWORD open_error(const fs::path& program, HANDLE token = nullptr) {
  std::string why;
  HANDLE file = open_program_file(windows(program), token, &why);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  return 0;
}

// The machine's console user is the second user (her uid), logged on to session 1; this process
// runs as SYSTEM in a service.
void make_her_the_console_user(const qorv::test::TempMachineRoot& root) {
  qorv::test::write_file((root.path() / "machine.json").string(), R"({
    "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18", "uid": 0},
              {"name": "her", "sid": "S-1-5-21-1-2-3-1001", "uid": )" +
                                                               std::to_string(qorv::test::second_user_uid()) + R"(}],
    "console_session": {"id": 1, "user": "her"},
    "process": {"user": "SYSTEM", "session": 0, "service": true}})");
}

DWORD start_and_wait(HANDLE image, HANDLE token, std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!create_process_from_file(image, token, line.data(), FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0xDEAD0000 | GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(ProgramFile, OpensOnlyWhereNoOtherUserMayChangeIt) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
  qorv::test::TempMachineRoot root;
  make_her_the_console_user(root);
  const fs::path top = root.path() / "t";
  make_folder(top);
  qorv::test::let_second_user_reach(root.path(), top);
  const uid_t her = qorv::test::second_user_uid();
  const gid_t her_group = qorv::test::second_user_gid();
  auto hers = [&](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), her, her_group), 0) << path; };

  make_folder(top / "root");
  write_program(top / "root/ok.exe", "exit 0\n");
  write_program(top / "root/open.exe", "exit 0\n", fs::perms::all);
  write_program(top / "root/her.exe", "exit 0\n");
  hers(top / "root/her.exe");
  write_program(top / "root/group.exe", "exit 0\n", kOpen | fs::perms::group_write);
  make_folder(top / "shared", fs::perms::all);  // 0777, no sticky bit
  write_program(top / "shared/x.exe", "exit 0\n");
  make_folder(top / "group", kOpen | fs::perms::group_write);  // 0775: its group may rename in it
  write_program(top / "group/x.exe", "exit 0\n");
  make_folder(top / "sticky", fs::perms::all | fs::perms::sticky_bit);
  make_folder(top / "sticky/mine");
  write_program(top / "sticky/mine/x.exe", "exit 0\n");
  make_folder(top / "sticky/theirs");
  write_program(top / "sticky/theirs/x.exe", "exit 0\n");
  hers(top / "sticky/theirs");
  fs::create_symlink(top / "root", top / "sticky/her_link");
  hers(top / "sticky/her_link");
  fs::create_symlink("root", top / "root_link");  // root's own link, in root's folder
  make_folder(top / "home");
  hers(top / "home");
  make_folder(top / "home/bin");
  write_program(top / "home/bin/x.exe", "exit 0\n");

  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  struct Case {
    const char* program;
    DWORD as_root;  // 0: opened
    DWORD as_her;
  };
  const Case cases[] = {
      {"root/ok.exe", 0, 0},
      {"root/open.exe", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},    // others may write the file
      {"root/her.exe", ERROR_ACCESS_DENIED, 0},                      // her own file
      {"root/group.exe", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},   // its group may write the file
      {"root/missing.exe", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"nowhere/x.exe", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {"shared/x.exe", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},    // anybody may rename in it
      {"group/x.exe", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},     // its group may rename in it
      {"sticky/mine/x.exe", 0, 0},                                   // a sticky folder, root's entry
      {"sticky/theirs/x.exe", ERROR_ACCESS_DENIED, 0},               // her entry of a sticky folder
      {"sticky/her_link/ok.exe", ERROR_ACCESS_DENIED, 0},            // her link: followed for her only
      {"root_link/ok.exe", 0, 0},                                    // root's link in root's folder
      {"home/bin/x.exe", ERROR_ACCESS_DENIED, 0},                    // her folder on the way
      {"root", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},            // a folder
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(top / c.program), c.as_root) << c.program;
    EXPECT_EQ(open_error(top / c.program, token), c.as_her) << c.program << " for her";
  }
  // Opened for her, it starts as her only: never with this process's own rights.
  HANDLE image = open_program_file(windows(top / "home/bin/x.exe"), token);
  ASSERT_NE(image, INVALID_HANDLE_VALUE);
  EXPECT_EQ(start_and_wait(image, nullptr, L"x.exe"), 0xDEAD0000 | ERROR_ACCESS_DENIED);
  EXPECT_EQ(start_and_wait(image, token, L"x.exe"), 0u);
  // Only a handle of open_program_file starts.
  HANDLE plain = CreateFileW(windows(top / "root/ok.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_EQ(start_and_wait(plain, nullptr, L"ok.exe"), 0xDEAD0000 | ERROR_INVALID_HANDLE);
  for (HANDLE h : {image, plain, token}) CloseHandle(h);
}

// She owns the folder that holds the program (a root-owned, signed file): opened and checked for
// her, then she exchanges its folder for hers, with her own program and a copy of the signature,
// once before the check and once more before the start. The checked file runs, as her.
TEST(ProgramFile, TheCheckedFileRunsAfterHerFolderIsExchanged) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
  if (!qorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  qorv::test::TempMachineRoot root;
  make_her_the_console_user(root);
  qorv::test::TestSigning pki(root.path() / "pki");
  pki.make_ca("ca", "Test Root");
  pki.trust_ca("ca", root.path());
  pki.make_signer("publisher", "Quorvex Inc.", "ca");

  const fs::path home = root.path() / "home";
  const fs::path marks = root.path() / "marks";
  make_folder(home);
  make_folder(marks, fs::perms::all);
  qorv::test::let_second_user_reach(root.path(), home);
  const uid_t her = qorv::test::second_user_uid();
  ASSERT_EQ(::chown(home.c_str(), her, qorv::test::second_user_gid()), 0);
  make_folder(home / "bin");
  const fs::path program = home / "bin/run.sh";
  write_program(program, "echo signed > '" + (marks / "signed").string() + "'\n");
  pki.sign(program.string(), "publisher");
  fs::permissions(program.string() + ".p7s", kOpen);

  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  HANDLE image = open_program_file(windows(program), token);
  ASSERT_NE(image, INVALID_HANDLE_VALUE);
  // Her exchange: the folder moved aside and hers, with her program, in its place; the first
  // time without a signature, the second with a copy of the real one.
  auto exchange = [&](const std::string& aside, bool with_signature) {
    const int status = qorv::test::run_as_second_user([&] {
      std::error_code ec;
      fs::rename(home / "bin", home / aside, ec);
      fs::create_directory(home / "bin", ec);
      const std::string own = (home / "bin/run.sh").string();
      qorv::test::write_file(own, "#!/bin/sh\necho hers > '" + (marks / "hers").string() + "'\n");
      fs::permissions(own, fs::perms::owner_all, ec);
      if (with_signature) fs::copy_file(home / "bin.before-check/run.sh.p7s", home / "bin/run.sh.p7s", ec);
      return ec ? 1 : 0;
    });
    ASSERT_EQ(status, 0);
  };
  exchange("bin.before-check", false);
  // The signature is read beside the opened file, from the folder it was opened in.
  EXPECT_EQ(qorv::winapi::test::verify_trust(image, windows(program)), 0);
  exchange("bin.before-start", true);
  EXPECT_EQ(start_and_wait(image, token, L"run.sh"), 0u);
  EXPECT_TRUE(fs::exists(marks / "signed"));
  EXPECT_FALSE(fs::exists(marks / "hers")) << "her program ran in place of the checked one";
  for (HANDLE h : {image, token}) CloseHandle(h);
}

// A program binary starts from its opened file too (no script, no /dev/fd name on the way).
TEST(ProgramFile, AProgramBinaryStartsFromItsOpenedFile) {
  qorv::test::TempMachineRoot root;
  const fs::path folder = root.path() / "bin";
  make_folder(folder);
  const fs::path touch = folder / "touch";
  fs::copy_file("/usr/bin/touch", touch);
  fs::permissions(touch, kOpen);
  HANDLE image = open_program_file(windows(touch), nullptr);
  ASSERT_NE(image, INVALID_HANDLE_VALUE);
  fs::remove(touch);  // gone by name: what was opened still starts
  const fs::path made = root.path() / "made by touch";
  EXPECT_EQ(start_and_wait(image, nullptr, L"touch \"" + made.wstring() + L"\""), 0u);
  EXPECT_TRUE(fs::exists(made));
  CloseHandle(image);
}

}  // namespace
