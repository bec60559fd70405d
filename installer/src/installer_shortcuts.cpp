// The depot installation's steps that act on the shell, the registry and the service manager:
// the uninstall entry, shortcut links, service installation and library registration.
#include "installation_journal.h"
#include "installer/installer.h"
#include "installer/service_installer.h"
#include "installer/shell_entries.h"
#include "registry_values.h"
#include "qorv_platform/checked_program.h"
#include "qorv_util/service_helpers_win.h"
#include "configuration/application.h"
#include "utils/log.h"

namespace qorv::installer {

using protocol::installer::CommandLine;

namespace {

// One record per service name: a service installed again (a reinstall, or an update that changed
// its command) replaces its earlier record, so the uninstaller removes it once.
void record_service(protocol::installer::Installation& installation,
                    const protocol::installer::Installation_Service& service) {
  for (auto& existing : *installation.mutable_services()) {
    if (existing.service() == service.service()) {
      existing = service;
      return;
    }
  }
  *installation.add_services() = service;
}

}  // namespace

std::string command_line_to_string(const CommandLine& command) {
  return quoted_command_line(command.executable(), command.arguments());
}

// The brand reaches link names and registry values only through current_brand, which answers a
// plain word (letters, digits, blanks, '-', '_', '.') or the default brand.
bool installer::_write_uninstall_entry(const resolved_section& resolved, const std::string& version) {
  const protocol::installer::Installer& section = resolved.section();
  const std::string command = uninstall_command_text(resolved.uninstall_entry_program(), section.uninstaller());
  const std::string brand = configuration::application::current_brand();
  const auto& product = section.product();
  _register(detail::uninstall_entry_changes(product.guid(),
                                            make_uninstall_values(product, version, brand, resolved.icon(), command)));
  return true;
}

bool installer::_create_shortcut(const resolved_shortcut& shortcut) {
  // Every user who opens the link starts what lies at its target: it is judged where it lies now,
  // as a launchable's program is at its start (or, not there yet, where only root could put it).
  std::string why = "a placeholder with no value is left in it";
  if (shortcut.target.find_first_of("{}") != std::string::npos ||
      !platform::checked_program::place_is_trusted(shortcut.target, &why)) {
    QORV_LOG_ERROR("No link made for shortcut '%s': its target '%s' is refused: %s\n", shortcut.shortcut.name().c_str(),
                   shortcut.target.c_str(), why.c_str());
    return true;
  }
  std::vector<std::string> made_folders;
  // Journalled before they are made: the record is saved only after the step, and the run after a
  // kill in between takes back what this one made.
  create_shortcut_links(shortcut.shortcut, shortcut.target, configuration::application::current_brand(),
                        options_.desktop_shortcuts, &made_folders,
                        [this](const std::string& folder) { journal_->note_start_menu_folder(folder); });
  for (const auto& folder : made_folders) _add_installed_folder(folder);
  return true;
}

bool installer::_install_service(const resolved_launchable& service) {
  const protocol::installer::Installer_Launchable& launchable = service.launchable;
  const CommandLine& command = service.service_command;
  // Judged for the user it runs as: a console-user service runs as that user when this process is
  // a service, a system service as this process's user.
  HANDLE token = nullptr;
  if (launchable.as_console_user() && util::running_as_service()) {
    token = util::active_console_primary_access_token(1);
    if (token == INVALID_HANDLE_VALUE) token = nullptr;
  }
  const bool accepted = checked_executable(command.executable(), true, token) != nullptr;
  if (token != nullptr) CloseHandle(token);
  if (!accepted) {
    QORV_LOG_ERROR("Cannot install service '%s', because it has invalid certificate or invalid metadata!\n",
                   launchable.service().c_str());
    return true;
  }
  const std::string binary_path = launchable.as_kernel() ? command.executable() : command_line_to_string(command);
  if (!launchable.as_console_user() &&
      !windows::install_service(launchable.service(), launchable.display_name(), binary_path, launchable.as_kernel())) {
    // Not recorded: the uninstaller would remove a service this installation never made.
    return false;
  }
  protocol::installer::Installation_Service record;
  record.set_service(launchable.service());
  record.set_as_console_user(launchable.as_console_user());
  *record.mutable_command() = command;
  record_service(installation_.edit(), record);
  return true;
}

bool installer::_register_library(const resolved_file& file) { return _run_regsrv(file.registration); }

}  // namespace qorv::installer
