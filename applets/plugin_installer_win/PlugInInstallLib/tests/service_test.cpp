// The utility started as a service: the VSTO installer runs as the console user, and its exit code
// decides the result as it does in the interactive session.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "plugin_test_support.h"
#include "test_support/temp_machine_root.h"
#include "test_support/waiting_program.h"
#include "winapi/machine_root.h"

namespace plugin_test {
namespace {

class ServiceTest : public RequestRoadTest {
 protected:
  void SetUp() override {
    machine_.set_vsto_runtime_version(L"10.0.60910");
    auto info = qorv::winapi::load_machine_info();
    info.service = true;
    qorv::winapi::save_machine_info(info);
  }
};

TEST_F(ServiceTest, VstoInstallerRunsAsTheConsoleUser) {
  CExcelPlugIn probe;
  ASSERT_EQ(probe.IsRunningAsService(), 1);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid), 0x2000);
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller), (std::vector<ProgramCall>{VstoCall("/install", "Excel")}));
}

TEST_F(ServiceTest, FailingVstoInstallerIsAFailureHereToo) {
  machine_.set_exit_code(Program::VstoInstaller, 1);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid), 23 | 0x2000);
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1187.0");
  EXPECT_EQ(RunAgain(L"/au"), 24);
}

// The console user is found through this machine's explorer.exe: another machine root's, running
// beside it on the same host, is not this machine's, and the run goes as with none.
TEST_F(ServiceTest, AnotherMachinesExplorerIsNotThisMachinesConsoleUser) {
  qorv::test::TempDir other;
  const std::filesystem::path theirs = other.path() / "drive_c" / "Windows" / "explorer.exe";
  qorv::test::write_waiting_script(theirs);
  qorv::test::WaitingProgram their_explorer(theirs, other.path().string());
  ASSERT_TRUE(their_explorer.wait_until_named("explorer.exe"));
  CExcelPlugIn probe;
  EXPECT_EQ(probe.FindProcessByName(L"explorer.exe"), nullptr);
  EXPECT_EQ(probe.GetCurrentUserSid(), L"");
  machine_.set_exit_code(Program::VstoInstaller, 1);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kExcelGuid), 23 | 0x2000);
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.4.1187.0");
  EXPECT_EQ(RunAgain(L"/au"), 24);

  // This machine's own explorer.exe is the one found, whichever started first.
  const auto ours = machine_.linux_path("C:\\Windows\\explorer.exe");
  qorv::test::write_waiting_script(ours);
  qorv::test::WaitingProgram our_explorer(ours);
  ASSERT_TRUE(our_explorer.wait_until_named("explorer.exe"));
  HANDLE found = probe.FindProcessByName(L"explorer.exe");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(GetProcessId(found), static_cast<DWORD>(our_explorer.pid()));
  CloseHandle(found);
  // Its owner, as this machine's accounts name that Linux user.
  const auto info = qorv::winapi::load_machine_info();
  ASSERT_NE(info.find_user_by_uid(::getuid()), nullptr);
  EXPECT_EQ(probe.GetCurrentUserSid(), info.find_user_by_uid(::getuid())->sid);
}

TEST_F(ServiceTest, WithoutAConsoleUserTheInstallerCannotStart) {
  auto info = qorv::winapi::load_machine_info();
  info.console_user.clear();
  qorv::winapi::save_machine_info(info);
  EXPECT_EQ(Run(std::wstring(L"/i ") + kWordGuid), 23 | 0x2000);
  EXPECT_TRUE(machine_.calls_of(Program::VstoInstaller).empty());
}

class SwitchTest : public RequestRoadTest {
 protected:
  void SetUp() override { machine_.set_vsto_runtime_version(L"10.0.60910"); }
};

TEST_F(SwitchTest, OtherAccountsUpgradeOnlyFromTheReferenceVersion) {
  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.1.52.0");
  EXPECT_EQ(Run(L"/k"), 0);
  EXPECT_TRUE(machine_.calls_of(Program::VstoInstaller).empty());

  machine_.register_office_addin(L"VazuDuderUzazExcelAddin", L"2.0.52.0");
  RemoveEntryOnceUninstalled("Excel");
  EXPECT_EQ(RunAgain(L"/k"), 261);
  EXPECT_EQ(machine_.calls_of(Program::VstoInstaller),
            (std::vector<ProgramCall>{VstoCall("/Uninstall", "Excel"), VstoCall("/install", "Excel")}));
}

TEST_F(SwitchTest, TestNotificationAnswersZero) { EXPECT_EQ(Run(L"/test1"), 0); }

TEST_F(SwitchTest, SpecialFolderOfTheLocalApplicationData) {
  const std::wstring folder = GetSpecialDirectory(PDRL_CSIDL_LOCAL_APPDATA);
  EXPECT_NE(folder.find(L"AppData\\Local"), std::wstring::npos) << Narrow(folder);
  EXPECT_EQ(folder.rfind(L"C:\\", 0), 0u);
}

}  // namespace
}  // namespace plugin_test
