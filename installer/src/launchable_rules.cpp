// Which of a depot's launchables run for an operation, and which are waited for.
#include "installer/launchable_rules.h"

#include "installer/installer.h"

namespace qorv::installer {

using protocol::installer::Installer_Launchable;

// Turns an operation and how it was triggered into a bit mask, and tests a launchable's own
// condition mask against it. The low part names the operation; bit 4 marks a requested run and bit
// 5 an automatic one. The remaining checks are independent predicates over a command, a launchable
// or the resolved placeholders, and keep no state.
std::uint32_t launch_operation_mask(int operation_kind, bool automatic) {
  std::uint32_t operation = Installer_Launchable::UNCONDITIONAL;
  switch (operation_kind) {
    case kOperationInstall: operation = Installer_Launchable::INSTALL_BIT; break;
    case kOperationUpdate: operation = Installer_Launchable::UPDATE_BIT; break;
    case kOperationRestart: operation = Installer_Launchable::RESTART_BIT; break;
    default: break;
  }
  return operation | (static_cast<std::uint32_t>(automatic ? 2 : 1) << 4);
}

bool launchable_runs_for(std::int32_t conditional_mask, std::uint32_t operation_mask) {
  if (conditional_mask == Installer_Launchable::UNCONDITIONAL) return true;
  // Every bit of the operation must be present, not just one: a mask with INSTALL_BIT and 32 does
  // not run for a requested install, which asks for INSTALL_BIT and 16.
  return (static_cast<std::uint32_t>(conditional_mask) & operation_mask) == operation_mask;
}

bool is_msiexec_command(const protocol::installer::CommandLine& command) {
  static const std::string kMsiexec = "msiexec.exe";
  const std::string executable = to_lower_copy(command.executable());
  if (executable.find(kMsiexec) != std::string::npos) return true;
  if (executable.find("cmd.exe") == std::string::npos) return false;
  // A shell may start msiexec for its caller, so "cmd.exe /c msiexec.exe /i x.msi" counts through
  // its arguments.
  for (const auto& argument : command.arguments()) {
    if (to_lower_copy(argument).find(kMsiexec) != std::string::npos) return true;
  }
  return false;
}

bool is_user_service(const Installer_Launchable& launchable) {
  return !launchable.service().empty() && launchable.as_console_user();
}

bool integration_install_lacks_plugin_path(const std::set<std::string>& installed_file_groups,
                                           const std::map<std::string, std::string>& placeholders) {
  if (installed_file_groups.count("integration_install") == 0) return false;
  const auto plugin_path = placeholders.find("{plugin_path}");
  // Only a key that is present with an empty value counts as lacking; an absent key gives false.
  return plugin_path != placeholders.end() && plugin_path->second.empty();
}

}  // namespace qorv::installer
