// Detached command runs (as the console user or detached, waited for or not, with a time-out) and
// the signature check before a run, with signatures made by the openssl program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "installer/installer.h"
#include "qorv_platform/checked_program.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/plugin_machine.h"
#include "test_support/second_user.h"
#include "test_support/stand_in_programs.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

namespace qorv::installer {
namespace {

using protocol::installer::CommandLine;

// The blanks in the path matter: an unquoted command line would split the executable itself into
// several words.
constexpr const char* kTool = "C:\\Program Files\\Qorv Test\\tool.exe";

// is_system decides whether the signature counts. The tests below start the unsigned kTool with it
// set to true, and the same program is rejected with false.
CommandLine command(const std::string& executable, const std::vector<std::string>& arguments, bool is_system) {
  CommandLine c;
  c.set_executable(executable);
  for (const auto& a : arguments) c.add_arguments(a);
  c.set_is_system(is_system);
  return c;
}

// Compares whole entries, so the expected text needs its level prefix and the closing newline;
// part of a line does not count as a match.
bool command_logged(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Members are built in the order of declaration, so root_ stands before programs_ is constructed
// and is still there when programs_ is destroyed.
class DetachedRun : public ::testing::Test {
 protected:
  // Loads, changes and saves, so the other machine settings stay as they were. The console user is
  // only ever cleared here: a later call with console_user true does not bring back one removed by
  // an earlier call.
  void set_machine(bool service, bool console_user) {
    auto info = winapi::load_machine_info();
    info.service = service;
    if (!console_user) info.console_user.clear();
    winapi::save_machine_info(info);
  }
  // A recorded call ends with the program's working directory, marked with "@". This builds that
  // last entry for a Windows folder, in its Linux form.
  std::string folder(const std::string& windows) { return "@" + qorv::test::StandInPrograms::linux_path(windows).string(); }

  qorv::test::TempMachineRoot root_;
  qorv::test::StandInPrograms programs_;
};

TEST_F(DetachedRun, ArgumentsArriveAsGivenInEveryKindOfRun) {
  // Exit code 7 rather than 0, so that the logged return code can't be a mere default.
  programs_.install_recording_program(kTool, 7);
  // One argument for each quoting case: plain, with a blank, with quotes inside, and ending in a
  // backslash. By the Windows quoting rules that last backslash would escape the closing quote if
  // it were not doubled.
  const std::vector<std::string> arguments = {"x", "y z", "with \"quotes\"", "C:\\Path With Blanks\\"};
  struct Case {
    const char* what;
    bool service;
    bool as_console_user;
    std::string done_line;
  };
  // The two ways of starting log their end differently: the console-user run gives just the return
  // code, the detached ones a status as well. The third case shows that being a service does not
  // by itself select the console user's token.
  const Case cases[] = {
      {"console user, primary token", true, true, "[info] return code 7\n"},
      {"detached", false, false, "[info] Status is 1, return code 7\n"},
      {"detached from a service, in the console session", true, false, "[info] Status is 1, return code 7\n"},
  };
  for (const auto& c : cases) {
    set_machine(c.service, true);
    // Drops the record of the round before; otherwise the second round would find two calls and
    // fail the size check.
    std::filesystem::remove(root_.path() / "stand_in_calls.log");
    qorv::test::LogCapture log;
    // Waiting (the last argument) makes sure that the call is recorded and its return code logged
    // before both are looked at.
    installer::run_command_detached(command(kTool, arguments, true), c.as_console_user, true);
    const auto calls = programs_.calls();
    // Fatal on purpose, since calls[0] is read below.
    ASSERT_EQ(calls.size(), 1u) << c.what << ::testing::PrintToString(log.lines());
    auto expected = arguments;
    // A console-user run starts in the executable's folder; a detached one where this process is.
    expected.push_back(c.as_console_user ? folder("C:\\Program Files\\Qorv Test")
                                         : "@" + std::filesystem::current_path().string());
    EXPECT_EQ(calls[0].args, expected) << c.what;
    EXPECT_TRUE(command_logged(log.lines(), c.done_line)) << c.what;
  }
}

TEST_F(DetachedRun, ConsoleUserRunLogsItsQuotedCommandLine) {
  programs_.install_recording_program(kTool, 0);
  set_machine(true, true);  // the console user's token is for services only
  qorv::test::LogCapture log;
  // This run is not waited for, so the program may still be running when the log is read. The test
  // therefore checks log lines only, not the recorded calls.
  installer::run_command_detached(command(kTool, {"x", "y z"}, true), true, false);
  const auto lines = log.lines();
  // Quotes are added just where a blank needs them: the path and "y z" get them, x stays bare.
  EXPECT_TRUE(command_logged(lines, "[info] Full command: \"C:\\Program Files\\Qorv Test\\tool.exe\" x \"y z\"\n"));
  EXPECT_FALSE(command_logged(lines, "[info] Waiting for status\n"));  // not waited for
  // The message is printed in its text form, which escapes backslashes. Each one in the path is
  // thus two in the log and four in this literal. is_system is a field of the message and prints
  // as true, while as_console_user is a plain bool and prints as 1.
  EXPECT_EQ(lines.front(),
            "[debug] run_command_detached:: command_line: executable: \"C:\\\\Program Files\\\\Qorv Test\\\\tool.exe\" "
            "arguments: \"x\" arguments: \"y z\" is_system: true as_console_user: 1\n");
}

TEST_F(DetachedRun, NothingStartsWithoutAConsoleUserOrAnExecutable) {
  programs_.install_recording_program(kTool, 0);
  set_machine(true, false);
  {
    qorv::test::LogCapture log;
    // With is_system true the missing signature of kTool can't be the reason for the refusal; the
    // missing console user is.
    installer::run_command_detached(command(kTool, {}, true), true, true);
    EXPECT_EQ(log.lines().back(), "[error] Can't run command, since there is no console user!\n");
  }
  {
    qorv::test::LogCapture log;
    // is_system is false here, yet the signature check leaves no line: the empty name is refused
    // before it. The two blanks in the expected text surround that empty name.
    installer::run_command_detached(command("", {"x"}, false), false, true);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "[info] run_command_detached(): executable  is empty. Not executing the command.\n");
  }
  // Covers both blocks above, as they share one call record.
  EXPECT_TRUE(programs_.calls().empty());
}

TEST_F(DetachedRun, AnUnapprovedExecutableIsRejected) {
  programs_.install_recording_program(kTool, 0);
  qorv::test::LogCapture log;
  installer::run_command_detached(command(kTool, {}, false), false, true);
  const auto lines = log.lines();
  // Keeps the unsigned lines.size() - 2 from wrapping around if fewer than two lines were logged.
  ASSERT_GE(lines.size(), 2u);
  // Two errors in a row: first the validation tells why the file fails, then run_command_detached
  // tells that it gives up the command.
  EXPECT_EQ(lines[lines.size() - 2],
            "[error] [Launchable validation] Command has an executable 'C:\\Program Files\\Qorv Test\\tool.exe' with "
            "invalid or not internal certificate!\n");
  EXPECT_EQ(lines.back(),
            "[error] run_command_detached(): executable C:\\Program Files\\Qorv Test\\tool.exe contains non approved "
            "certificate. Rejecting it.\n");
  EXPECT_TRUE(programs_.calls().empty());
}

// Both ways of starting are tried with a program that does not end by itself. After the time-out
// the process goes on; its loop looks for the machine root every 0.1 s, so it ends soon after the
// fixture has removed that folder.
TEST_F(DetachedRun, AWaitEndsAtItsTimeOut) {
  const auto path = qorv::test::StandInPrograms::linux_path(kTool);
  std::filesystem::create_directories(path.parent_path());
  // Runs until the test's machine root is gone.
  qorv::test::write_file(path.string(), "#!/bin/sh\nwhile [ -d " + qorv::test::shell_quote(root_.path().string()) +
                                      " ]; do sleep 0.1; done\n");
  // A freshly written file has no execute permission, and the script could not be started without
  // it.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  set_machine(true, true);
  for (bool console_user : {true, false}) {
    qorv::test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    installer::run_command_detached(command(kTool, {}, true), console_user, true, std::chrono::milliseconds(200));
    // The limit is far above the 200 ms so that a slow machine does not fail the test, yet an
    // endless wait would still be told apart from a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(command_logged(log.lines(), "[error] The process did not end within 200 ms; it is left running\n"))
        << console_user << ::testing::PrintToString(log.lines());
  }
}

// The signature checks need the running program to be signed. This program's own file is shared
// with the other tests of this binary, so a signed copy of it runs the checks.
class SignedProgram : public ::testing::Test {
 protected:
  // Three signers under two roots, of which only "ca" is trusted. The stranger bears the same name
  // as the publisher but comes from the other root, so a check that compared names alone would let
  // it pass. A failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(qorv::test::have_program("openssl"));
    pki_.make_ca("ca", "Test Root");
    pki_.make_ca("other_ca", "Untrusted Root");
    pki_.trust_ca("ca", root_.path());
    pki_.make_signer("publisher", "Quorvex Inc.", "ca");
    pki_.make_signer("vendor", "Another Vendor", "ca");
    pki_.make_signer("stranger", "Quorvex Inc.", "other_ca");
  }

  qorv::test::TempMachineRoot root_;
  // Initialised from root_, so it has to stay declared after it.
  qorv::test::TestSigning pki_{root_.drive_c("work")};
};

TEST_F(SignedProgram, ValidateExecutableBySigner) {
  qorv::test::StandInPrograms programs;
  struct Signed {
    const char* name;
    const char* signer;  // "" unsigned
    bool change_after_signing;
  };
  const Signed files[] = {{"own.exe", "publisher", false},   {"vendor.exe", "vendor", false},
                          {"stranger.exe", "stranger", false}, {"unsigned.exe", "", false},
                          {"changed.exe", "publisher", true}};
  for (const auto& f : files) {
    // C:\work is the folder that pki_ was given, so pki_.path(f.name) is the very file installed
    // here.
    programs.install_recording_program(std::string("C:\\work\\") + f.name, 0);
    if (*f.signer) pki_.sign(pki_.path(f.name), f.signer);
    // The signature made a line earlier stays as it is while the content changes, so it no longer
    // fits the file.
    if (f.change_after_signing) qorv::test::write_file(pki_.path(f.name), "#!/bin/sh\nexit 9\n");
  }
  const std::string copy = (root_.path() / "signed_program").string();
  // /proc/self/exe is a link to the running binary; it is resolved first so that the copy is made
  // from the real file.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);
  pki_.sign(copy, "publisher");
  // The child process inherits this variable, and without it the child test skips itself. It is
  // removed after the run so that later tests of this process do not see it.
  setenv("QORV_SIGNED_PROGRAM_CHECK", "1", 1);
  const auto result = qorv::test::run_command({copy, "--gtest_filter=SignedProgramChild.*"});
  unsetenv("QORV_SIGNED_PROGRAM_CHECK");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  // The exit code is not enough: a skipped test ends with 0 too, but is then not counted as
  // passed.
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

// Runs only inside the signed copy: its own certificate is the publisher's.
TEST(SignedProgramChild, ChecksAgainstTheRunningProgramsCertificate) {
  if (std::getenv("QORV_SIGNED_PROGRAM_CHECK") == nullptr) GTEST_SKIP() << "runs inside the signed copy only";
  // internal is the expected result when the signer must be the running program's own, trusted the
  // one when any signer under a trusted root will do.
  struct Case {
    const char* file;
    bool internal;
    bool trusted;
  };
  // vendor.exe tells the two checks apart: its signer is trusted but is not this program's. The
  // last three fail both, each for a different reason: unknown root, no signature, content
  // changed.
  const Case cases[] = {{"own.exe", true, true},
                        {"vendor.exe", false, true},
                        {"stranger.exe", false, false},
                        {"unsigned.exe", false, false},
                        {"changed.exe", false, false}};
  for (const auto& c : cases) {
    const std::string path = std::string("C:\\work\\") + c.file;
    EXPECT_EQ(installer::validate_executable(path, true), c.internal) << c.file;
    EXPECT_EQ(installer::validate_executable(path, false), c.trusted) << c.file;
  }
  // Stays active to the end of the test; each check below reads the newest line, so it must
  // directly follow the call it belongs to.
  qorv::test::LogCapture log;
  EXPECT_FALSE(installer::validate_executable("", false));
  EXPECT_EQ(log.lines().back(),
            "[error] [Launchable validation] There's no command or executable. Launchable is invalid!\n");
  // The second argument also picks the wording of the error: "invalid or not internal" when true,
  // "untrusted" when false.
  EXPECT_FALSE(installer::validate_executable("C:\\work\\vendor.exe", true));
  EXPECT_EQ(log.lines().back(),
            "[error] [Launchable validation] Command has an executable 'C:\\work\\vendor.exe' with invalid or not "
            "internal certificate!\n");
  EXPECT_FALSE(installer::validate_executable("C:\\work\\stranger.exe", false));
  EXPECT_EQ(log.lines().back(),
            "[error] [Launchable validation] Command has an executable 'C:\\work\\stranger.exe' with untrusted "
            "certificate!\n");

  // A command signed like the running program runs without is_system; one of another publisher not.
  qorv::test::StandInPrograms programs;
  installer::run_command_detached(command("C:\\work\\own.exe", {"go"}, false), false, true);
  installer::run_command_detached(command("C:\\work\\vendor.exe", {"go"}, false), false, true);
  const auto calls = programs.calls();
  // Both commands were waited for, so a start of vendor.exe would have been recorded by now and
  // made this two.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "own.exe");
}

// A launchable that root installed and signed like this program, in a plug-in folder below her
// profile that she owns (C:\Users\her\plugin\bin\run.sh, the folder bin and the file root's).
// She is the console user; she exchanges bin for a folder of hers (her own run.sh and a copy of the
// signature) between the check and the start. The checks run in a signed copy of this program.
class HerLaunchable : public SignedProgram {
 protected:
  void SetUp() override {
    if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
    SignedProgram::SetUp();
    // The real uid of the second user goes into the machine file, so that a run as the console
    // user "her" becomes a run under that Linux account.
    const uid_t her = qorv::test::second_user_uid();
    qorv::test::write_file((root_.path() / "machine.json").string(), R"({
      "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18", "uid": 0},
                {"name": "her", "sid": "S-1-5-21-1-2-3-1001", "uid": )" +
                                                                  std::to_string(her) + R"(,
                 "profile": "C:\\Users\\her"}],
      "console_session": {"id": 1, "user": "her"},
      "process": {"user": "SYSTEM", "session": 0, "service": true}})");
    namespace fs = std::filesystem;
    const fs::path home = root_.drive_c("Users/her");
    qorv::test::create_folders(home / "plugin/bin");
    qorv::test::let_second_user_reach(root_.path(), home / "plugin/bin");
    // bin is left out and stays root's. Renaming an entry needs write permission on the folder
    // that holds it, so owning plugin is enough for her to move bin aside without being able to
    // write in it.
    for (const fs::path& hers : {home, home / "plugin"})
      ASSERT_EQ(::chown(hers.c_str(), her, qorv::test::second_user_gid()), 0);
    const fs::path marks = root_.path() / "marks";
    fs::create_directories(marks);
    // Open to everyone, because a script may run as root or as her and must be able to leave its
    // mark in either case. The mark's name, signed or hers, tells which script ran.
    fs::permissions(marks, fs::perms::all);
    const std::string program = (home / "plugin/bin/run.sh").string();
    qorv::test::write_file(program, "#!/bin/sh\necho signed > '" + (marks / "signed").string() + "'\n");
    // She may read and run the file, but only root may write it.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    pki_.sign(program, "publisher");
    // Readable for others, since she copies the signature as herself in exchange_her_folder.
    fs::permissions(program + ".p7s", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    copy_ = (root_.path() / "signed_program").string();
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy_);
    pki_.sign(copy_, "publisher");
  }

  // The name has to be that of a HerLaunchableChild test. With a misspelt one the filter would
  // match nothing, and the check for one passed test would fail.
  void run_child(const std::string& test) {
    setenv("QORV_SIGNED_PROGRAM_CHECK", "1", 1);
    const auto result = qorv::test::run_command({copy_, "--gtest_filter=HerLaunchableChild." + test});
    unsetenv("QORV_SIGNED_PROGRAM_CHECK");
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  }

  std::string copy_;
};

TEST_F(HerLaunchable, RunsAsHerTheFileThatWasChecked) { run_child("RunsAsHerTheFileThatWasChecked"); }
TEST_F(HerLaunchable, NeverRunsAsRootFromHerFolder) { run_child("NeverRunsAsRootFromHerFolder"); }

// Names the run.sh that HerLaunchable::SetUp writes below drive_c/Users/her; the two have to
// agree.
constexpr const char* kHerLaunchable = "C:\\Users\\her\\plugin\\bin\\run.sh";

// Her exchange of the launchable's folder, as her: bin moved aside, hers in its place.
void exchange_her_folder() {
  namespace fs = std::filesystem;
  // The child tests have no fixture, so the folders are found through the machine root instead of
  // root_.
  const fs::path plugin = winapi::machine_path("drive_c/Users/her/plugin");
  const fs::path marks = winapi::machine_path("marks");
  const int status = qorv::test::run_as_second_user([&] {
    std::error_code ec;
    fs::rename(plugin / "bin", plugin / "bin.aside", ec);
    fs::create_directory(plugin / "bin", ec);
    const std::string own = (plugin / "bin/run.sh").string();
    // Her script leaves another mark than the signed one. The signature copied next to it belongs
    // to root's script and does not fit this content.
    qorv::test::write_file(own, "#!/bin/sh\necho hers > '" + (marks / "hers").string() + "'\n");
    fs::permissions(own, fs::perms::owner_all, ec);
    fs::copy_file(plugin / "bin.aside/run.sh.p7s", plugin / "bin/run.sh.p7s", ec);
    // Each call sets ec anew, so the status is that of copy_file. It reads from bin.aside and thus
    // fails as well if bin could not be moved.
    return ec ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

// Runs only inside the signed copy. From a service, as the console user: her folder may hold what
// runs as her, and the file checked is the one that runs.
TEST(HerLaunchableChild, RunsAsHerTheFileThatWasChecked) {
  if (std::getenv("QORV_SIGNED_PROGRAM_CHECK") == nullptr) GTEST_SKIP() << "runs inside the signed copy only";
  // Counting proves that the exchange took place; without it the test would also pass if the hook
  // were not called at all.
  int exchanges = 0;
  platform::checked_program::set_before_start_hook_for_test([&](const std::string&) {
    ++exchanges;
    exchange_her_folder();
  });
  installer::run_command_detached(command(kHerLaunchable, {}, false), true, true);
  // The hook holds a reference to the local exchanges, so it must be gone before this function
  // returns.
  platform::checked_program::set_before_start_hook_for_test(nullptr);
  EXPECT_EQ(exchanges, 1);
  // By now the path leads to her script, so the mark "signed" shows that the start did not look
  // the file up again by its name.
  EXPECT_TRUE(std::filesystem::exists(winapi::machine_path("marks") / "signed"));
  EXPECT_FALSE(std::filesystem::exists(winapi::machine_path("marks") / "hers")) << "her program ran";
}

// Runs only inside the signed copy. An elevated installer (no service) would start it as root:
// nothing starts from a folder she may change, whatever she does meanwhile.
TEST(HerLaunchableChild, NeverRunsAsRootFromHerFolder) {
  if (std::getenv("QORV_SIGNED_PROGRAM_CHECK") == nullptr) GTEST_SKIP() << "runs inside the signed copy only";
  auto info = winapi::load_machine_info();
  // Saved to the machine file before the run, because run_command_detached is not told through its
  // arguments whether it runs in a service.
  info.service = false;
  winapi::save_machine_info(info);
  // The exchange is not counted here: the refusal may come before the hook's turn, and both marks
  // must be absent either way.
  platform::checked_program::set_before_start_hook_for_test([](const std::string&) { exchange_her_folder(); });
  qorv::test::LogCapture log;
  installer::run_command_detached(command(kHerLaunchable, {}, false), false, true);
  platform::checked_program::set_before_start_hook_for_test(nullptr);
  EXPECT_FALSE(std::filesystem::exists(winapi::machine_path("marks") / "signed")) << "started as root from her folder";
  EXPECT_FALSE(std::filesystem::exists(winapi::machine_path("marks") / "hers")) << "her program ran as root";
  // The signature on the file is good, so the last line must name its place as the reason, not its
  // certificate.
  EXPECT_EQ(log.lines().back(), std::string("[error] run_command_detached(): executable ") + kHerLaunchable +
                                    " is not started from where it lies.\n");
}

}  // namespace
}  // namespace qorv::installer
