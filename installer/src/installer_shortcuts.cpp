// TEMPORARY definitions of the shortcut, uninstall-entry, service and library steps so that the
// installer library links; replaced wholesale by those steps' own file.
#include "installer/installer.h"

namespace qorv::installer {

bool installer::_write_uninstall_entry(const protocol::installer::Installer&, const std::string&) { return true; }

bool installer::_create_shortcut(const protocol::installer::Shortcut&) { return true; }

void installer::_install_service(const protocol::installer::Installer_Launchable&, const placeholder_map&) {}

bool installer::_register_library(const protocol::installer::Installer_File&) { return false; }

std::string command_line_to_string(const protocol::installer::CommandLine& command) {
  std::string text = "\"" + command.executable() + "\"";
  for (const auto& argument : command.arguments()) text += " " + argument;
  return text;
}

}  // namespace qorv::installer
