#pragma once
// Which of a depot's launchables run for an operation, and which commands are installer runs
// that someone waits for. Pure functions of their arguments; any thread.
//
//   const auto mask = launch_operation_mask(kOperationInstall, /*automatic=*/false);  // 1 | 16
//   if (launchable_runs_for(launchable.conditional_mask(), mask)) ...

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common_protocol/installer.pb.h"

namespace qorv::installer {

// Operation kinds of a launchable run.
inline constexpr int kOperationInstall = 0;
inline constexpr int kOperationUpdate = 1;
inline constexpr int kOperationRestart = 2;

// The operation's bit (install 1, update 2, restart 4, any other kind every low bit) with the
// trigger's bit: 16 for a run a user asked for, 32 for an automatic one.
std::uint32_t launch_operation_mask(int operation_kind, bool automatic);

// UNCONDITIONAL always runs; any other mask runs when it holds every bit of the operation mask.
bool launchable_runs_for(std::int32_t conditional_mask, std::uint32_t operation_mask);

// An msiexec run: the executable names msiexec.exe, or the command interpreter is given an
// argument naming it (any letter case).
bool is_msiexec_command(const protocol::installer::CommandLine& command);

// A service launchable that runs as the console user: started as a command, after the others.
bool is_user_service(const protocol::installer::Installer_Launchable& launchable);

// True when the "integration_install" group was placed while "{plugin_path}" is known but empty:
// the host application's plug-in folder was not found, so nothing may be launched.
bool integration_install_lacks_plugin_path(const std::set<std::string>& installed_file_groups,
                                           const std::map<std::string, std::string>& placeholders);

}  // namespace qorv::installer
