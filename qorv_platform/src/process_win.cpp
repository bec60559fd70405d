// One program to run: started from this process or in the active user's session, then waited for.
#include "qorv_platform/process_win.h"

#include <userenv.h>
#include <windows.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <system_error>

#include "filesystem/filesystem_error.h"
#include "qorv_platform/interactive_user_win.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "winapi/command_line.h"

namespace qorv::platform {
namespace {

// UTF-8 to UTF-16 for a launch; text that does not convert cannot be passed on.
std::wstring wide(const std::string& text) {
  // Empty text is answered first, because an empty result below is taken as a failed conversion.
  if (text.empty()) return {};
  std::wstring converted = utils::string::to_wstring(text);
  if (converted.empty()) throw std::range_error("bad conversion");
  return converted;
}

// Takes the handle by reference and leaves it null, so a second call on the same variable does
// nothing.
void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

Channel::Channel(std::uint8_t stream) : stream_(stream) {
  // TRUE makes both ends inheritable. spawn() later takes that away from the end the parent keeps.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = INVALID_HANDLE_VALUE, write = nullptr;
  if (CreatePipe(&read, &write, &attributes, 0)) {
    ends_[0] = read;
    ends_[1] = write;
  }
}

Channel::~Channel() {
  close(0);
  close(1);
}

bool Channel::close(std::uint8_t end) {
  // The mask maps any number to index 0 (read end) or 1 (write end), so the array is not overrun.
  HANDLE& handle = ends_[end & 1];
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !CloseHandle(handle)) return false;
  // Marks the end as closed. spawn() closes the child's end early and the destructor closes both
  // again; without the mark, that second call could hit an unrelated handle that has since got the
  // same value.
  handle = INVALID_HANDLE_VALUE;
  return true;
}

Process::Process(std::string executable) : executable_(std::move(executable)) {}

// A null program gives an empty executable name, and create() then takes its path without an
// opened file.
Process::Process(std::shared_ptr<const checked_program> program)
    : executable_(program ? program->path() : std::string()), program_(std::move(program)) {}

namespace {

// CreateProcessW / CreateProcessAsUserW (token null: this process's user) for `executable`, or for
// the opened file of `program` when there is one.
BOOL create(const checked_program* program, HANDLE token, LPWSTR command_line, BOOL inherit, DWORD flags,
            LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  if (program != nullptr)
    return program->create_process(token, command_line, inherit, flags, environment, folder, startup, info);
  if (token != nullptr)
    return CreateProcessAsUserW(token, nullptr, command_line, nullptr, nullptr, inherit, flags, environment, folder,
                                startup, info);
  return CreateProcessW(nullptr, command_line, nullptr, nullptr, inherit, flags, environment, folder, startup, info);
}

}  // namespace

Process::~Process() {
  close_handle(info_.hProcess);
  close_handle(info_.hThread);
}

std::string Process::buildCommandLine() const {
  // The quotes are always added. The launch calls in create() pass no separate application name,
  // so Windows takes the program from the start of this line and would otherwise try to split a
  // path such as C:\a b\t.exe at its blank.
  std::string line = "\"" + executable_ + "\"";
  for (const auto& argument : arguments_) {
    // Quoted as the child's splitter expects: an argument with blanks stays one argument.
    line += " " + utils::string::to_utf8(qorv::winapi::quote_argument(wide(argument)));
  }
  return line;
}

Process::Environment Process::parseEnvironment(const wchar_t* block, const std::string& prefix) {
  Environment result;
  if (block == nullptr) return result;
  // Entries are null-terminated strings in a row, and an empty one ends the block. For
  // "A=1\0B=2\0\0" the pointer moves 4 characters to B=2, then 4 more to the final null, where the
  // loop stops.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    const auto equals = text.find(L'=');
    // Windows keeps hidden entries such as =C:=C:\dir, whose name part would be empty; they are
    // left out together with text that has no equals sign.
    if (equals == std::wstring::npos || equals == 0) {
      QORV_LOG_WARN("Skipped malformed or hidden environment variable: %s", utils::string::to_utf8(text).c_str());
      continue;
    }
    const std::string name = utils::string::to_utf8(text.substr(0, equals));
    // A match at position 0 means the name starts with the prefix, case-sensitively. An empty
    // prefix lets every name through.
    if (name.rfind(prefix, 0) != 0) continue;
    result.emplace(name, utils::string::to_utf8(text.substr(equals + 1)));  // a repeated name keeps its first value
  }
  return result;
}

Process::Environment Process::getEnvironmentVariables() {
  // Cleared first, so the code reported below cannot be left over from an earlier call.
  SetLastError(ERROR_SUCCESS);
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) {
    const DWORD error = GetLastError();
    QORV_LOG_ERROR("Failed to retrieve environment strings (GetEnvironmentStringsW), error: %d", static_cast<int>(error));
    throw std::system_error(qorv::filesystem::platform_error(error), "Failed to retrieve environment strings.");
  }
  Environment result = parseEnvironment(block, "");
  FreeEnvironmentStringsW(block);
  return result;
}

// Builds the block for the child. With no token and no values set, the result is empty and spawn()
// passes null, which lets the child inherit this process's environment. With a token, the base is
// that user's environment. The merge is written into environment_ itself, so inherited values stay
// there after the call.
std::wstring Process::buildEnvironment(HANDLE token) {
  Environment base;
  if (token != nullptr) {
    LPVOID block = nullptr;
    // FALSE keeps this process's own variables out of the user's block. If the call fails, the
    // launch goes on with just the values in environment_.
    if (CreateEnvironmentBlock(&block, token, FALSE)) {
      base = parseEnvironment(static_cast<const wchar_t*>(block), "");
      DestroyEnvironmentBlock(block);
    } else {
      QORV_LOG_ERROR("Failed to create environment block (CreateEnvironmentBlock), error: %d",
                     static_cast<int>(GetLastError()));
    }
  } else {
    if (environment_.empty()) return {};
    base = getEnvironmentVariables();
  }
  // Values set on the Process win over inherited ones of the same name.
  for (auto& [name, value] : base) environment_.emplace(name, value);
  // Each entry ends with a null and one more null ends the block: A=1 and B=2 become
  // "A=1\0B=2\0\0".
  std::wstring block;
  for (const auto& [name, value] : environment_) {
    block += wide(name + "=" + value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Starts the program as this process's user. The numbers in streams choose what is piped: 0 is
// standard input, 1 output, 2 error. An empty list sets up no pipes and passes no handles on. The
// text conversions come first because they can throw, at a point where no pipe has been made yet.
bool Process::spawn(bool detached, const std::vector<std::uint8_t>& streams) {
  const std::wstring folder = wide(working_directory_);
  std::wstring environment = buildEnvironment(nullptr);
  std::wstring command_line = wide(buildCommandLine());

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  std::vector<HANDLE> inherited;
  if (!streams.empty()) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    HANDLE* standard[3] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    for (std::uint8_t stream = 0; stream < 3; ++stream) {
      const bool wanted = std::find(streams.begin(), streams.end(), stream) != streams.end();
      if (!wanted) {
        // A stream that was not asked for loses any channel of an earlier run, and the child gets
        // a null handle for it.
        channels_[stream].reset();
        *standard[stream] = nullptr;
        continue;
      }
      channels_[stream] = Channel::create(stream);
      // The parent writes to the child's input and reads from the others. For stream 0 it keeps
      // end 1 and the child gets end 0; for streams 1 and 2 it keeps end 0 and the child gets end
      // 1.
      const std::uint8_t parent_end = stream == 0 ? 1 : 0;
      // If the child also held the parent's write end of its input, it would not see end of file
      // when the parent closes that end.
      SetHandleInformation(channels_[stream]->handle(parent_end), HANDLE_FLAG_INHERIT, 0);
      *standard[stream] = channels_[stream]->handle(1 - parent_end);
      inherited.push_back(*standard[stream]);
    }
  }
  info_ = PROCESS_INFORMATION{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (detached ? DETACHED_PROCESS : 0);
  LPVOID environment_block = environment.empty() ? nullptr : environment.data();
  LPCWSTR current_folder = folder.empty() ? nullptr : folder.c_str();
  BOOL created = FALSE;
  if (inherited.empty()) {
    created = create(program_.get(), nullptr, command_line.data(), FALSE, flags, environment_block, current_folder,
                     &startup, &info_);
  } else {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (list != nullptr && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      // Handle inheritance has to be TRUE for the pipes, which alone would pass on every
      // inheritable handle of this process. The list narrows it to the child's pipe ends. It
      // stores a pointer to the data of inherited, so that vector must stay unchanged until the
      // list is deleted.
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW extended{};
        extended.StartupInfo = startup;
        // The size must be that of the extended structure, since EXTENDED_STARTUPINFO_PRESENT
        // tells Windows to read the attribute list behind the plain part.
        extended.StartupInfo.cb = sizeof(extended);
        extended.lpAttributeList = list;
        created = create(program_.get(), nullptr, command_line.data(), TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                         environment_block, current_folder, &extended.StartupInfo, &info_);
      }
      DeleteProcThreadAttributeList(list);
    }
    if (list != nullptr) HeapFree(GetProcessHeap(), 0, list);
  }
  // Also reached when the attribute list could not be built, as created is then still FALSE.
  // Dropping the channels closes both ends of each pipe.
  if (!created) {
    for (auto& channel : channels_) channel.reset();
    return false;
  }
  // The child's ends belong to the child now.
  for (std::uint8_t stream = 0; stream < 3; ++stream)
    if (channels_[stream]) channels_[stream]->close(stream == 0 ? 0 : 1);
  return true;
}

// Starts the program in the active session under that user's token. WTSQueryUserToken works only
// for a caller running as SYSTEM with the TCB privilege. No streams are redirected and no handles
// are inherited on this path.
bool Process::spawnFromSystemAsCurrentUser(bool detached) {
  const std::uint32_t session = service_helpers::getActiveSessionID();
  HANDLE user_token = nullptr;
  if (!WTSQueryUserToken(session, &user_token)) {
    QORV_LOG_ERROR("Failed to obtain access token (WTSQueryUserToken), error: %d", static_cast<int>(GetLastError()));
    return false;
  }
  // The child runs as the session's user, not with this service's own (SYSTEM) token.
  HANDLE primary = nullptr;
  if (!DuplicateTokenEx(user_token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    QORV_LOG_ERROR("Failed to duplicate access token (DuplicateTokenEx), error: %d", static_cast<int>(GetLastError()));
    CloseHandle(user_token);
    return false;
  }
  CloseHandle(user_token);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // The interactive desktop, where the user can see the windows. It is a local array because
  // lpDesktop takes a writable string.
  wchar_t desktop[] = L"winsta0\\default";
  startup.lpDesktop = desktop;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  bool created = false;
  // The conversions and the environment builder can throw; the handler closes the token before
  // passing the exception on.
  try {
    std::wstring command_line = wide(buildCommandLine());
    const std::wstring folder = wide(working_directory_);
    // The token makes the user's environment the base, not that of the service.
    std::wstring environment = buildEnvironment(primary);
    info_ = PROCESS_INFORMATION{};
    created = create(program_.get(), primary, command_line.data(), FALSE,
                     CREATE_UNICODE_ENVIRONMENT | (detached ? DETACHED_PROCESS : 0),
                     environment.empty() ? nullptr : environment.data(), folder.empty() ? nullptr : folder.c_str(),
                     &startup, &info_) != FALSE;
    if (!created)
      QORV_LOG_ERROR("Failed to spawn process (CreateProcessAsUserW), error: %d", static_cast<int>(GetLastError()));
  } catch (...) {
    CloseHandle(primary);
    throw;
  }
  CloseHandle(primary);
  return created;
}

bool Process::wait() { return waitFor(INFINITE); }

// Returns true only when the process has ended. A timeout or a process that was not started gives
// false and -1, and after a timeout the call can be repeated. An exit code of 0xFFFFFFFF is also
// stored as -1, so the return value, not the code, tells whether the process ended.
bool Process::waitFor(DWORD milliseconds) {
  if (info_.hProcess == nullptr || WaitForSingleObject(info_.hProcess, milliseconds) != WAIT_OBJECT_0) {
    exit_code_ = -1;
    return false;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(info_.hProcess, &code)) exit_code_ = static_cast<std::int32_t>(code);
  return true;
}

}  // namespace qorv::platform
