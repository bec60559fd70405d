// The launchable runner: which of a depot's launchables run for an operation, starting services
// and commands, handing msiexec runs back to the caller, and library registration with regsvr32.
#include <knownfolders.h>
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "constants/feature_flags.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/installer.h"
#include "installer/launchable_rules.h"
#include "installer/service_installer.h"
#include "qorv_platform/process_win.h"
#include "qorv_util/co_guard.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/paths.h"
#include "qorv_util/service_helpers_win.h"
#include "utils/log.h"

namespace qorv::installer {

using protocol::installer::CommandLine;
using protocol::installer::Installer_Launchable;

namespace {

bool feature_enabled(const std::string& name, bool default_value) {
  const auto* flags = util::feature_flags::features::instance();
  return flags != nullptr ? flags->is_enabled(name, default_value) : default_value;
}

// The last element of a Windows path, compared as the path layer names it (exact case).
std::string file_name_of(const std::string& path) { return filesystem::path(path).filename().string(); }

}  // namespace

std::string to_lower_copy(const std::string& text) {
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool installer::_is_msiexec_command(const CommandLine& command) { return is_msiexec_command(command); }

bool installer::_integration_install_lacks_plugin_path(const std::set<std::string>& installed_file_groups,
                                                       const placeholder_map& placeholders) {
  return integration_install_lacks_plugin_path(installed_file_groups, placeholders);
}

void installer::_run_depot_launchables(const std::vector<resolved_launchable>& launchables,
                                       const protocol::updates::Depot& depot, int operation_kind, bool automatic,
                                       std::shared_ptr<deferred_run_list> run_list) {
  const bool as_service = util::running_as_service();
  QORV_LOG_DEBUG("Launcher: _run_depot_launchables for depot: %s\n", depot.name().c_str());
  const std::uint32_t operation_mask = launch_operation_mask(operation_kind, automatic);
  const bool quiet = options_.quiet.value_or(false);
  const std::string agent = paths::get_agent_exe_name();

  for (const auto& one : launchables) {
    const Installer_Launchable& launchable = one.launchable;
    if (!launchable_runs_for(launchable.conditional_mask(), operation_mask)) {
      QORV_LOG_DEBUG("Launcher: skipping %s due to the conditional mask check mismatch\n", launchable.service().c_str());
      continue;
    }
    QORV_LOG_DEBUG("Launcher: launchable: %s. is quiet: %d\n", launchable.ShortDebugString().c_str(), quiet ? 1 : 0);
    if (!launchable.service().empty() && !launchable.as_console_user()) {
      QORV_LOG_DEBUG("Launcher: Going to _run_service for %s.\n", launchable.service().c_str());
      _run_service(one);
      continue;
    }
    if (!launchable.has_command() || launchable.as_kernel()) continue;
    QORV_LOG_DEBUG("Launcher: Launchable has command and its kernel user.\n");
    if (quiet && file_name_of(launchable.command().executable()) == agent) continue;

    const bool as_console_user = as_service && launchable.as_console_user();
    QORV_LOG_DEBUG("Launcher: launching command: %s\n", launchable.command().ShortDebugString().c_str());
    const CommandLine& command = one.command;
    const bool msiexec = _is_msiexec_command(command);
    if (!feature_enabled(constants::feature_flags::rs_install_enabled, true)) {
      run_command_detached(command, as_console_user, false, options_.command_wait_timeout);
    } else if (msiexec && run_list) {
      QORV_LOG_INFO("Run and wait for launchable in executor context for depot - %s, command: %s", depot.name().c_str(),
                    command.ShortDebugString().c_str());
      run_list->push_back(deferred_launchable_run(command, as_console_user, options_.command_wait_timeout));
    } else {
      run_command_detached(command, as_console_user, msiexec, options_.command_wait_timeout);
    }
  }
}

deferred_launchable_run::deferred_launchable_run(CommandLine command, bool as_console_user,
                                                 std::chrono::milliseconds wait_timeout)
    : command_(std::move(command)), as_console_user_(as_console_user), wait_timeout_(wait_timeout) {}

void deferred_launchable_run::operator()(bool cancelled) const {
  if (cancelled) {
    QORV_LOG_INFO("Run Launchable cancelled.");
    return;
  }
  QORV_LOG_DEBUG("Launcher: launching command: %s\n", command_.ShortDebugString().c_str());
  installer::run_command_detached(command_, as_console_user_, true, wait_timeout_);
}

void installer::_run_service(const resolved_launchable& service) {
  const Installer_Launchable& launchable = service.launchable;
  QORV_LOG_DEBUG("_run_service: %s\n", launchable.service().c_str());
  // Held, judged and checked, until the service manager has started it: on the platform an open
  // handle that shares no writing keeps the file in place, and where it lies only root may change it.
  if (const auto program = checked_executable(service.service_command.executable(), true)) {
    windows::start_service(launchable.service());
  } else {
    QORV_LOG_ERROR("Cannot run service '%s', because it has invalid certificate or invalid metadata!\n",
                   launchable.service().c_str());
  }
}

bool installer::_run_regsrv(const std::string& dll_path) {
  const std::string program =
      (filesystem::path(util::platform::get_known_folder_path(FOLDERID_System)) / "regsvr32.exe").string();
  // The system's program, judged by where it lies; the opened file is what starts.
  const auto regsvr32 = platform::checked_program::open(program, platform::signature_rule::none);
  if (!regsvr32) {
    QORV_LOG_ERROR("Failed to register/unregister DLL '%s' - regsvr32 not found!\n", dll_path.c_str());
    return false;
  }
  // The process layer quotes each argument by the platform's rules, so the path reaches regsvr32
  // as one argument even with blanks in it.
  platform::Process process(regsvr32);
  process.addArgument("/s");
  process.addArgument(dll_path);
  QORV_LOG_INFO("Launching command: '%s'\n", process.buildCommandLine().c_str());
  if (!process.spawn(false, {})) {
    QORV_LOG_ERROR("Failed to register/unregister DLL '%s' - regsvr32 couldn't spawn!\n", dll_path.c_str());
    return false;
  }
  QORV_LOG_INFO("Waiting for status\n");
  // A registration that hangs must not hold the installation (and its lock) for ever.
  const auto limit = std::min<std::chrono::milliseconds::rep>(options_.command_wait_timeout.count(), INFINITE - 1);
  const bool ended = process.waitFor(static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(limit, 0)));
  if (!ended) {
    QORV_LOG_ERROR("regsvr32 for '%s' did not end within %lld ms; left running\n", dll_path.c_str(),
                   static_cast<long long>(options_.command_wait_timeout.count()));
  }
  QORV_LOG_INFO("regsvr32 status is %d, return code %d\n", ended ? 1 : 0, static_cast<int>(process.exitCode()));
  return ended;
}

}  // namespace qorv::installer
