// Which launchables run for an operation, and which commands are msiexec runs.

#include "installer/installer.h"
#include "installer/launchable_rules.h"

#include <gtest/gtest.h>

namespace qorv::installer {
namespace {

using Launchable = protocol::installer::Installer_Launchable;

// Each row passes through both functions: launch_operation_mask turns the kind and the automatic
// flag into the bits required, and launchable_runs_for must find all of them in the launchable's
// mask. One shared bit is not enough: INSTALL_BIT fails a manual install because bit 16 is absent.
TEST(LaunchableRules, ConditionalMasksAgainstOperations) {
  struct Case {
    int kind;
    bool automatic;
    std::int32_t mask;
    bool runs;
  } cases[] = {
      // a manual install needs bits 1 and 16
      {kOperationInstall, false, Launchable::ANY_INSTALL, true},
      {kOperationInstall, false, Launchable::MANUAL_INSTALL_UPDATE, true},
      {kOperationInstall, false, Launchable::UNCONDITIONAL, true},
      {kOperationInstall, false, Launchable::AUTO_UPDATE, false},
      {kOperationInstall, false, Launchable::DO_NOT_LAUNCH, false},
      {kOperationInstall, false, Launchable::INSTALL_BIT, false},  // no trigger bit
      // a manual restart needs bits 4 and 16
      {kOperationRestart, false, Launchable::ANY_RESTART, true},
      {kOperationRestart, false, Launchable::MANUAL_UPDATE_RESTART, true},
      {kOperationRestart, false, Launchable::ANY_INSTALL, false},
      // an automatic update needs bits 2 and 32
      {kOperationUpdate, true, Launchable::AUTO_UPDATE, true},
      {kOperationUpdate, true, Launchable::MANUAL_UPDATE, false},
      {kOperationUpdate, false, Launchable::AUTO_UPDATE, false},
      // an unknown kind matches only UNCONDITIONAL, not even every named combination
      {7, false, Launchable::UNCONDITIONAL, true},
      {7, false, Launchable::ANY_INSTALL_UPDATE_RESTART, false},
      {-1, true, Launchable::ANY_INSTALL_UPDATE_RESTART | Launchable::AUTO_BIT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " automatic " << c.automatic << " mask " << c.mask);
    EXPECT_EQ(launchable_runs_for(c.mask, launch_operation_mask(c.kind, c.automatic)), c.runs);
  }
  // 17 is 1 + 16, the install bit plus the manual trigger bit.
  EXPECT_EQ(launch_operation_mask(kOperationInstall, false), 17u);
  // 34 is 2 + 32, the update bit plus the automatic trigger bit.
  EXPECT_EQ(launch_operation_mask(kOperationUpdate, true), 34u);
  // An unknown kind asks for all 31 low bits, so a mask lacking even one of them does not run.
  EXPECT_EQ(launch_operation_mask(42, false), 0x7FFFFFFFu);
}

// A command counts when its executable is msiexec, or when it is cmd.exe and an argument contains
// msiexec, even with more text after it in the same argument. Letter case is ignored in both
// places.
TEST(LaunchableRules, MsiexecRuns) {
  struct Case {
    const char* executable;
    std::vector<std::string> arguments;
    bool msiexec;
  } cases[] = {
      {"C:\\Windows\\System32\\msiexec.exe", {"/i", "x.msi"}, true},
      {"C:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", {}, true},
      {"C:\\Windows\\System32\\cmd.exe", {"/c", "C:\\Windows\\System32\\MsiExec.EXE /i a.msi"}, true},
      {"C:\\Windows\\System32\\CMD.exe", {"/c", "start", "notepad.exe"}, false},
      {"C:\\Tools\\setup.exe", {"msiexec.exe"}, false},  // only the interpreter's arguments count
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    protocol::installer::CommandLine command;
    command.set_executable(c.executable);
    for (const auto& argument : c.arguments) command.add_arguments(argument);
    EXPECT_EQ(is_msiexec_command(command), c.msiexec);
  }
  // C3 84 is a capital A with diaeresis in UTF-8. Only A to Z are lowered, so multi-byte
  // characters pass through unchanged.
  EXPECT_EQ(to_lower_copy("AbC\xC3\x84-1"), "abc\xC3\x84-1");  // bytes above ASCII stay
}

// The result is true only if the set holds integration_install and the map holds an empty plugin
// path.
TEST(LaunchableRules, IntegrationInstallWithoutPluginFolder) {
  const std::set<std::string> integration = {"core", "integration_install"};
  EXPECT_TRUE(integration_install_lacks_plugin_path(integration, {{"{plugin_path}", ""}}));
  EXPECT_FALSE(integration_install_lacks_plugin_path(integration, {{"{plugin_path}", "C:\\Host\\Plug-ins"}}));
  // A key absent from the map is not the same as an empty value: nothing is reported lacking.
  EXPECT_FALSE(integration_install_lacks_plugin_path(integration, {}));
  EXPECT_FALSE(integration_install_lacks_plugin_path({"core"}, {{"{plugin_path}", ""}}));

  Launchable user_service;
  user_service.set_service("svc");
  user_service.set_as_console_user(true);
  EXPECT_TRUE(is_user_service(user_service));
  // The service name stays set, so the flag alone decides this result.
  user_service.set_as_console_user(false);
  EXPECT_FALSE(is_user_service(user_service));
}

}  // namespace
}  // namespace qorv::installer
