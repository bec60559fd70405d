// Detached runs of the commands a manifest names, and the signature check before anything runs:
// the program started is the opened file that was checked (checked_program.h).
#include <userenv.h>
#include <windows.h>

#include <algorithm>
#include <exception>
#include <string>

#include "installer/installer.h"
#include "qorv_platform/checked_program.h"
#include "qorv_platform/process_win.h"
#include "qorv_util/api_utils.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/service_helpers_win.h"
#include "utils/log.h"

namespace qorv::installer {
namespace {

// The value of TokenPrimary in the Windows TOKEN_TYPE enumeration.
constexpr int kPrimaryToken = 1;

// Clamped so that no limit turns into another meaning when narrowed to a DWORD: a negative limit
// becomes 0, a plain check without waiting, and an overlong one stops at INFINITE - 1, since
// INFINITE itself would wait without end. 30 seconds arrive as 30000.
DWORD wait_milliseconds(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
}

// The folder of a Windows path: everything before its last separator.
std::string parent_folder(const std::string& path) {
  // Both separators count, so "C:\Tools/run.exe" gives "C:\Tools". A bare "run.exe" gives an empty
  // text, which run_as_console_user turns into a null folder.
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The command line by the platform's rules, so that an argument with blanks or quotes reaches the
// program as one argument, as given.
std::string quoted_command_line(const protocol::installer::CommandLine& command) {
  // This Process is never started; it serves only for its quoting. The console-user path needs the
  // text because it creates the process itself, while run_detached leaves the quoting to the
  // Process it spawns.
  platform::Process process(command.executable());
  for (const auto& argument : command.arguments()) process.addArgument(argument);
  return process.buildCommandLine();
}

// The command's program opened for a start as the user of `token` (null: this process's) and
// checked: signed like the running program unless the command is the system's own. Null, logged,
// when refused.
std::shared_ptr<const platform::checked_program> checked(const protocol::installer::CommandLine& command,
                                                         HANDLE token) {
  // A system command is opened with no demand on its signature; any other command must satisfy the
  // internal rule.
  const auto rule = command.is_system() ? platform::signature_rule::none : platform::signature_rule::internal;
  platform::refusal why = platform::refusal::none;
  auto program = platform::checked_program::open(command.executable(), rule, token, &why);
  if (program) return program;
  // The reason decides the wording only: a signature refusal is reported as a certificate problem,
  // every other one as a matter of where the file lies. Both end in null, and the callers then
  // start nothing.
  if (why == platform::refusal::signature) {
    QORV_LOG_ERROR("[Launchable validation] Command has an executable '%s' with invalid or not internal certificate!\n",
                   command.executable().c_str());
    QORV_LOG_ERROR("run_command_detached(): executable %s contains non approved certificate. Rejecting it.\n",
                   command.executable().c_str());
  } else {
    QORV_LOG_ERROR("run_command_detached(): executable %s is not started from where it lies.\n",
                   command.executable().c_str());
  }
  return nullptr;
}

void run_as_console_user(const protocol::installer::CommandLine& command, bool wait,
                         std::chrono::milliseconds wait_timeout) {
  // Process creation takes only a primary token.
  HANDLE token = util::active_console_primary_access_token(kPrimaryToken);
  // Both values are tested because Windows functions differ in which one marks a failed handle.
  // Nothing is owned yet, so this return closes nothing.
  if (token == nullptr || token == INVALID_HANDLE_VALUE) {
    QORV_LOG_ERROR("Can't run command, since there is no console user!\n");
    return;
  }
  // Judged for the console user it runs as: a folder of hers may hold it.
  const auto program = checked(command, token);
  // From here the token belongs to this function, and each early return has to close it.
  if (!program) {
    CloseHandle(token);
    return;
  }
  const std::string& executable = command.executable();
  QORV_LOG_INFO("Running command >%s< as user %p\n", executable.c_str(), token);
  // The thread acts as the console user from here until RevertToSelf. A return added in between
  // has to revert as well as close the token, or the thread would carry on with the user's
  // identity.
  if (!ImpersonateLoggedOnUser(token)) {
    QORV_LOG_ERROR("Failed to impersonate user with GLE: %d\n", static_cast<int>(GetLastError()));
    CloseHandle(token);
    return;
  }
  // A local array and not a literal, because lpDesktop is a pointer to writable characters.
  wchar_t desktop[] = L"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION info{};
  // Kept in a named string because create_process is handed its writable buffer, which has to live
  // through the call.
  std::wstring line = util::platform::to_wstring(quoted_command_line(command));
  QORV_LOG_INFO("Creating environemnt block...\n");
  LPVOID environment = nullptr;
  // The block is built from the user's token; with FALSE it leaves out the variables of the
  // current process, so the program sees the user's environment and not the installer's.
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
    QORV_LOG_ERROR("Failed to create environment block: GLE: %d\n", static_cast<int>(GetLastError()));
    CloseHandle(token);
    RevertToSelf();
    return;
  }
  QORV_LOG_INFO("Full command: %ls\n", line.c_str());
  const std::wstring folder = util::platform::to_wstring(parent_folder(executable));
  // The start goes through the checked program and not through a new lookup of the path.
  // CREATE_UNICODE_ENVIRONMENT must go with a block from CreateEnvironmentBlock, which holds wide
  // characters and would otherwise be read as ANSI. DETACHED_PROCESS keeps a console program from
  // inheriting this process's console.
  const bool created = program->create_process(token, line.data(), FALSE, CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                                               environment, folder.empty() ? nullptr : folder.c_str(), &startup,
                                               &info) != FALSE;
  if (created) {
    // The thread handle has no further use. The process handle stays open for the wait and the
    // exit code and is closed at the end.
    CloseHandle(info.hThread);
  } else {
    // Read before the logging and the cleanup below, whose own calls may replace the thread's last
    // error.
    const DWORD error = GetLastError();
    QORV_LOG_ERROR("Failed to launch application %s as user %s: GLE: %d\n", executable.c_str(),
                   util::platform::username().c_str(), static_cast<int>(error));
  }
  DestroyEnvironmentBlock(environment);
  CloseHandle(token);
  // Reverted before the wait, which may be long, so that the thread doesn't spend it as the
  // console user.
  RevertToSelf();
  // A failed start left no process handle, so there is nothing to wait for or to close.
  if (!created) return;
  if (wait) {
    QORV_LOG_INFO("Waiting for status\n");
    const DWORD result = WaitForSingleObject(info.hProcess, wait_milliseconds(wait_timeout));
    // A timeout ends only the waiting. Closing the handle below doesn't end the process either.
    if (result == WAIT_TIMEOUT) {
      QORV_LOG_ERROR("The process did not end within %lld ms; it is left running\n",
                     static_cast<long long>(wait_timeout.count()));
    } else if (result != WAIT_OBJECT_0) {
      QORV_LOG_ERROR("Failed to wait for the process to complete: %d\n", static_cast<int>(GetLastError()));
    } else {
      DWORD code = 0;
      if (GetExitCodeProcess(info.hProcess, &code))
        QORV_LOG_INFO("return code %d\n", static_cast<int>(code));
      else
        QORV_LOG_ERROR("Failed to query the process exit code: %d\n", static_cast<int>(GetLastError()));
    }
  }
  CloseHandle(info.hProcess);
}

void run_detached(const protocol::installer::CommandLine& command, bool wait, std::chrono::milliseconds wait_timeout) {
  // Judged for this process's own user, so it may run as any.
  const auto program = checked(command, nullptr);
  if (!program) return;
  // Built from the checked program and not from the path, so the file that passed is the one
  // started.
  platform::Process process(program);
  for (const auto& argument : command.arguments()) process.addArgument(argument);
  QORV_LOG_INFO("Launching Detached: %s\n", process.buildCommandLine().c_str());
  // A service runs in a session apart from the user's desktop, so its start takes the separate
  // route for the current user; any other process spawns the program directly.
  const bool started = util::running_as_service() ? process.spawnFromSystemAsCurrentUser(true) : process.spawn(true, {});
  if (!started) {
    QORV_LOG_ERROR("Failed to launch the detached process: 0x%08lX", static_cast<unsigned long>(GetLastError()));
    return;
  }
  if (!wait) return;
  QORV_LOG_INFO("Waiting for status\n");
  const bool ended = process.waitFor(wait_milliseconds(wait_timeout));
  if (!ended)
    QORV_LOG_ERROR("The process did not end within %lld ms; it is left running\n",
                   static_cast<long long>(wait_timeout.count()));
  QORV_LOG_INFO("Status is %d, return code %d\n", ended ? 1 : 0, static_cast<int>(process.exitCode()));
}

}  // namespace

// Nothing is returned: a refusal, a failed start or a timeout shows only in the log, so a caller
// can't tell from here whether the command ran. With `wait` unset the call returns once the
// process is started, and `wait_timeout` plays no part.
void installer::run_command_detached(const protocol::installer::CommandLine& command, bool as_console_user, bool wait,
                                     std::chrono::milliseconds wait_timeout) {
  QORV_LOG_DEBUG("run_command_detached:: command_line: %s as_console_user: %d\n", command.ShortDebugString().c_str(),
                 as_console_user ? 1 : 0);
  if (command.executable().empty()) {
    QORV_LOG_INFO("run_command_detached(): executable %s is empty. Not executing the command.\n",
                  command.executable().c_str());
    return;
  }
  if (as_console_user) run_as_console_user(command, wait, wait_timeout);
  else run_detached(command, wait, wait_timeout);
}

// Opens and checks in one step, like checked() above, but with no exception for system commands:
// the signature is held to the internal rule or, when that isn't required, to the trusted one. The
// result keeps the opened program, for a caller that goes on to start it.
std::shared_ptr<const platform::checked_program> installer::checked_executable(const std::string& executable,
                                                                              bool require_internal_signer,
                                                                              void* token) {
  if (executable.empty()) {
    QORV_LOG_ERROR("[Launchable validation] There's no command or executable. Launchable is invalid!\n");
    return nullptr;
  }
  platform::refusal why = platform::refusal::none;
  auto program = platform::checked_program::open(
      executable, require_internal_signer ? platform::signature_rule::internal : platform::signature_rule::trusted,
      static_cast<HANDLE>(token), &why);
  if (program) return program;
  // Only a signature refusal is put into words here; other reasons return null without a second
  // message.
  if (why != platform::refusal::signature) return nullptr;  // logged where it lies
  if (require_internal_signer)
    QORV_LOG_ERROR("[Launchable validation] Command has an executable '%s' with invalid or not internal certificate!\n",
                   executable.c_str());
  else
    QORV_LOG_ERROR("[Launchable validation] Command has an executable '%s' with untrusted certificate!\n",
                   executable.c_str());
  return nullptr;
}

// Gives the verdict alone: the opened program is let go on return. A caller that means to start
// the file uses the pointer from checked_executable instead.
bool installer::validate_executable(const std::string& executable, bool require_internal_signer) {
  return checked_executable(executable, require_internal_signer) != nullptr;
}

}  // namespace qorv::installer
