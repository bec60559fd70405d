#pragma once
// Starting the programs a depot's manifest names, and deciding from an executable's signature
// whether it may be started. Neither function touches an installer object; both run on the
// caller's thread, which a waiting run blocks (never under the installer's lock: see
// installer.h). Outcomes are only logged.
//
//   qorv::protocol::installer::CommandLine command;
//   command.set_executable("C:\\Program Files\\Q\\setup.exe");
//   command.add_arguments("/quiet");
//   qorv::installer::run_command_detached(command, /*as_console_user=*/true, /*wait=*/true);

#include <chrono>
#include <string>

#include "common_protocol/installer.pb.h"

namespace qorv::installer {

// How long a waiting run waits for its program before it leaves it running and returns.
inline constexpr std::chrono::milliseconds command_wait_limit = std::chrono::minutes(15);

// Starts `command` after checking its executable's signature (unless `is_system`): as the user
// at the console (with a primary token of that user, in the user's environment, in the
// executable's folder) when `as_console_user`, else detached (from a service in the console
// user's session). The command line is quoted by the platform's rules, so every argument reaches
// the program as given. With `wait`, waits up to `wait_limit` and logs the exit code.
void run_command_detached(const protocol::installer::CommandLine& command, bool as_console_user, bool wait,
                          std::chrono::milliseconds wait_limit = command_wait_limit);

// True when `executable` (a Windows path) may be started: with `require_internal_signer`, when it
// is signed with the very certificate that signed the running program; otherwise when its
// signature verifies against the machine's trusted roots. Empty, unsigned, changed or untrusted
// files give false and an error line.
bool validate_executable(const std::string& executable, bool require_internal_signer);

}  // namespace qorv::installer
