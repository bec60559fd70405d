// Running processes found by executable name, and terminated.
#include <windows.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cwctype>
#include <memory>

#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::util::platform {
namespace {

// The platform's ordinal ignore-case comparison: code units compared after upper-casing.
bool same_file_name(const wchar_t* a, const std::wstring& b) {
  // The shared index stops at the end of the shorter text, so neither is read past its end.
  std::size_t i = 0;
  for (; a[i] != L'\0' && i < b.size(); ++i)
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  // Equal only if both texts end at the same index. "app.exe.bak" against "app.exe" leaves the
  // loop at i = 7 with a[7] still '.', so the answer is false.
  return a[i] == L'\0' && i == b.size();
}

// A token handle in a heap cell, closed with the cell.
struct TokenCell {
  HANDLE handle = nullptr;
};
struct TokenCellRelease {
  // unique_ptr runs this only for a non-null cell, so the cell needs no check here, though the
  // handle inside it does.
  void operator()(TokenCell* cell) const {
    QORV_LOG_DEBUG("Close %p\n", static_cast<void*>(cell));
    if (cell->handle != nullptr) CloseHandle(cell->handle);
    delete cell;
  }
};
using TokenOwner = std::unique_ptr<TokenCell, TokenCellRelease>;

// Opens process `id` for termination with the debug privilege enabled just around the open. Null
// on any failure; otherwise the caller owns the handle and must close it. The token itself is
// closed on every return path by its owner.
HANDLE open_process_with_privileges(DWORD id) {
  TokenOwner token;
  HANDLE handle = nullptr;
  // An impersonating thread has a token of its own, and access checks use that one, so it is tried
  // first. ERROR_NO_TOKEN is the usual answer for a thread that does not impersonate; only then is
  // the process token the right one to adjust.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE, &handle)) {
    token.reset(new TokenCell{handle});
  } else if (GetLastError() == ERROR_NO_TOKEN) {
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &handle))
      token.reset(new TokenCell{handle});
    else
      QORV_LOG_WARN("Could not open process token (err = 0X%08X)\n", static_cast<unsigned>(GetLastError()));
  } else {
    QORV_LOG_WARN("Could not open thread token (err = 0X%08X)\n", static_cast<unsigned>(GetLastError()));
  }
  if (!token) {
    QORV_LOG_WARN("Could not get correct privileges\n");
    return nullptr;
  }
  QORV_LOG_DEBUG("Init %p\n", static_cast<void*>(token.get()));
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Without the privilege's id the adjustment would enable an arbitrary privilege: stop here.
  if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &wanted.Privileges[0].Luid)) {
    QORV_LOG_WARN("Could not look up the debug privilege (err = 0X%08X)\n", static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  TOKEN_PRIVILEGES previous{};
  DWORD previous_bytes = sizeof(previous);
  // `previous` receives the former state of what this call changes. If the privilege was already
  // enabled, its count comes back as 0 and the restoring call below changes nothing.
  if (!AdjustTokenPrivileges(token->handle, FALSE, &wanted, sizeof(wanted), &previous, &previous_bytes)) {
    QORV_LOG_WARN("Could not adjust token privileges (err = 0X%08X)\n", static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  // The call above succeeds even if the token does not hold the privilege; only the last error
  // tells. It has to be read before any other call can overwrite it.
  if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    QORV_LOG_WARN("Could not assign debug privilege (err = 0X%08X)\n", static_cast<unsigned>(ERROR_NOT_ALL_ASSIGNED));
    return nullptr;
  }
  // Access is checked when the handle is opened, so the handle stays usable after the privilege is
  // taken back below.
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
  QORV_LOG_DEBUG("Open process (res = 0X%08X)\n", static_cast<unsigned>(GetLastError()));
  if (!AdjustTokenPrivileges(token->handle, FALSE, &previous, sizeof(previous), nullptr, nullptr))
    QORV_LOG_WARN("Could not revert to the old privileges (err = 0X%08X)\n", static_cast<unsigned>(GetLastError()));
  return process;
}

// Calls `each` with the id of every running process named one of `names`, from one snapshot: a
// snapshot reads the whole process table, so several names share it.
template <typename F>
void for_each_named(const std::vector<std::string>& names, F each) {
  // Names are converted once, ahead of the walk. A name that does not convert becomes empty and
  // can match only an entry with an empty name.
  std::vector<std::wstring> wanted;
  wanted.reserve(names.size());
  for (const std::string& name : names) wanted.push_back(to_wstring(name));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPALL, 0);
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    for (const std::wstring& name : wanted) {
      if (!same_file_name(entry.szExeFile, name)) continue;
      each(entry.th32ProcessID);
      // One call per process, even when two wanted names match it, such as "a.exe" and "A.EXE".
      break;
    }
  }
  // A failed snapshot is INVALID_HANDLE_VALUE; the loop above then ends at once and there is
  // nothing to close.
  if (snapshot != INVALID_HANDLE_VALUE && snapshot != nullptr) CloseHandle(snapshot);
}

}  // namespace

std::vector<std::uint32_t> find_process_ids(const std::string& executable_name) {
  return find_process_ids(std::vector<std::string>{executable_name});
}

// The ids describe the moment of the snapshot: a process may have ended, or its id been reused, by
// the time the caller acts on them.
std::vector<std::uint32_t> find_process_ids(const std::vector<std::string>& executable_names) {
  std::vector<std::uint32_t> ids;
  for_each_named(executable_names, [&](DWORD id) { ids.push_back(id); });
  return ids;
}

bool is_process_running(const std::string& executable_name) { return !find_process_ids(executable_name).empty(); }

// Returns only the ids whose termination was accepted. TerminateProcess does not wait, so a
// process in the list may still be winding down.
std::vector<std::uint32_t> kill(const std::string& executable_name) {
  std::vector<std::uint32_t> killed;
  for_each_named({executable_name}, [&](DWORD id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (process == nullptr) {
      const DWORD error = GetLastError();
      QORV_LOG_WARN("Could not open process for termination (err = 0X%08X)\n", static_cast<unsigned>(error));
      // The debug privilege can help only against a denied access. Any other error, such as a
      // process that has ended since the snapshot, skips to the next match, as `return` leaves
      // just the callback.
      if (error != ERROR_ACCESS_DENIED) return;
      process = open_process_with_privileges(id);
      if (process == nullptr) return;
    }
    // 15 becomes the exit code of the terminated process.
    if (TerminateProcess(process, 15))
      killed.push_back(id);
    else
      QORV_LOG_WARN("Could not open terminate process (err = 0X%08X)\n", static_cast<unsigned>(GetLastError()));
    CloseHandle(process);
  });
  return killed;
}

// Prefers the user of the console session over the account this code runs under, so a service gets
// the name of the person logged on.
std::string username() {
  std::string name;
  const DWORD session = WTSGetActiveConsoleSessionId();
  // This value means that no session is attached to the console at the moment.
  if (session == 0xFFFFFFFF) {
    QORV_LOG_ERROR("WTSGetActiveConsoleSessionId() says no current console!\n");
  } else {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buffer, &bytes)) {
      name = to_utf8(buffer);
      WTSFreeMemory(buffer);
    } else {
      QORV_LOG_ERROR("WTSQuerySessionInformation failed: error=%d\n", static_cast<int>(GetLastError()));
    }
  }
  // Reached without a console session, after a failed query, and also when the query succeeds with
  // an empty name because nobody is logged on. The account of the calling thread is the answer
  // then.
  if (name.empty()) {
    WCHAR buffer[257];
    DWORD chars = 257;
    if (GetUserNameW(buffer, &chars)) name = to_utf8(buffer);
  }
  return name;
}

}  // namespace qorv::util::platform
