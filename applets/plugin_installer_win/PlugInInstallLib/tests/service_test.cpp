// The utility started as a service: the VSTO installer runs as the console user, and its exit code
// decides the result as it does in the interactive session.

#include <gtest/gtest.h>

#include "plugin_test_support.h"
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
