// TEMPORARY definitions of the launchable runner so that the installer library links; replaced
// wholesale by the launchable runner's own file.
#include "installer/installer.h"

#include <algorithm>
#include <cctype>

namespace qorv::installer {

void installer::_run_depot_launchables(const std::vector<protocol::installer::Installer_Launchable>&,
                                       const protocol::updates::Depot&, const placeholder_map&, int, bool,
                                       std::shared_ptr<deferred_run_list>) {}

void installer::_run_service(const protocol::installer::Installer_Launchable&, const placeholder_map&) {}

bool installer::_run_regsrv(const std::string&) { return false; }

bool installer::_integration_install_lacks_plugin_path(const std::set<std::string>& installed_file_groups,
                                                       const placeholder_map& placeholders) {
  const auto it = placeholders.find("{plugin_path}");
  return installed_file_groups.count("integration_install") != 0 && it != placeholders.end() && it->second.empty();
}

bool installer::_is_msiexec_command(const protocol::installer::CommandLine&) { return false; }

std::string to_lower_copy(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

deferred_launchable_run::deferred_launchable_run(protocol::installer::CommandLine command, bool as_console_user,
                                                 std::chrono::milliseconds wait_timeout)
    : command_(std::move(command)), as_console_user_(as_console_user), wait_timeout_(wait_timeout) {}

void deferred_launchable_run::operator()(bool) const {}

}  // namespace qorv::installer
