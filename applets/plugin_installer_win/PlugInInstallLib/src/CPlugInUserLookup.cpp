// The interactive user of CPlugInBase: whose hive holds the add-ins' uninstall entries, and
// whether the utility runs as a service.

#include <psapi.h>
#include <sddl.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winreg.h>

#include <vector>

#include "PlugInInstallLib/CPlugIns.h"
#include "utils/log.h"

namespace {

// Closes a handle on every path out.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  // Takes over the handle; the caller must not close it as well.
  explicit ScopedHandle(HANDLE h) : handle_(h) {}
  ~ScopedHandle() { reset(); }
  // A copy would close the same handle a second time.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  // For calls that fill in a handle. One already held is not closed first, so this is meant for an
  // empty object.
  HANDLE* out() { return &handle_; }
  void reset() {
    // Failed calls leave nullptr or, for CreateToolhelp32Snapshot, INVALID_HANDLE_VALUE; neither
    // may be closed.
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Compares with the SID S-1-5-rid, for example S-1-5-4 for INTERACTIVE and S-1-5-6 for SERVICE. If
// that SID cannot be built the answer is false, as for a different group.
bool SidIsWellKnown(PSID sid, DWORD rid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID wanted = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, rid, 0, 0, 0, 0, 0, 0, 0, &wanted)) return false;
  const bool equal = EqualSid(sid, wanted) != 0;
  FreeSid(wanted);
  return equal;
}

}  // namespace

// Goes from a process to its token, from the token to a user name and from the name to a SID
// string. Failures before the name is known give an empty string; later ones fall back to the
// search in GetUserSidDirectly.
std::wstring CPlugInBase::GetCurrentUserSid() {
  ScopedHandle process;
  // A service's own token would name the service account. explorer.exe runs as the logged-on user,
  // so its token is used instead.
  if (IsRunningAsService() == 1) {
    *process.out() = FindProcessByName(L"explorer.exe");
    if (process.get() == nullptr) return {};
  } else {
    // The pseudo handle of this process needs no closing.
    *process.out() = nullptr;
  }
  const HANDLE processHandle = process.get() != nullptr ? process.get() : GetCurrentProcess();

  ScopedHandle token;
  if (!OpenProcessToken(processHandle, TOKEN_QUERY | TOKEN_DUPLICATE, token.out())) return {};
  ScopedHandle duplicate;
  if (!DuplicateTokenEx(token.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                        duplicate.out())) {
    return {};
  }
  // GetUserNameW reports the user of the calling thread, so the thread takes on the token for the
  // two calls below.
  if (!ImpersonateLoggedOnUser(duplicate.get())) return {};
  DWORD nameChars = 0;
  // Called without a buffer to learn the length, which includes the closing NUL: a name of three
  // letters gives 4.
  GetUserNameW(nullptr, &nameChars);
  std::vector<wchar_t> name(nameChars + 1, L'\0');
  const BOOL gotName = nameChars != 0 && GetUserNameW(name.data(), &nameChars);
  // Comes before the check of gotName, so that a failed name lookup does not return with the
  // thread still impersonating.
  RevertToSelf();
  if (!gotName) return {};
  const std::wstring userName = name.data();

  DWORD sidBytes = 0;
  DWORD domainChars = 0;
  SID_NAME_USE use = SidTypeUnknown;
  // This first call is expected to fail and supplies both sizes. A SID size still at 0 means that
  // the name was not resolved.
  LookupAccountNameW(nullptr, userName.c_str(), nullptr, &sidBytes, nullptr, &domainChars, &use);
  std::vector<BYTE> sid(sidBytes);
  std::vector<wchar_t> domain(domainChars + 1, L'\0');
  if (sidBytes == 0 ||
      !LookupAccountNameW(nullptr, userName.c_str(), sid.data(), &sidBytes, domain.data(), &domainChars, &use)) {
    QORV_LOG_ERROR(
        "CPlugInBase::GetCurrentUserSid: can not get account SID with lookup api. Try direct registry search.\n");
    return GetUserSidDirectly(userName);
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid.data(), &text) || text == nullptr) {
    QORV_LOG_ERROR(
        "CPlugInBase::GetCurrentUserSid: can not convert account SID to string. Try direct registry search.\n");
    return GetUserSidDirectly(userName);
  }
  std::wstring answer = text;
  // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is copied and then freed with
  // LocalFree.
  LocalFree(text);
  return answer;
}

// The subkeys of HKEY_USERS are named after the SIDs of loaded profiles. This returns the first
// one whose Volatile Environment holds the given USERNAME, so a user whose hive is not loaded is
// not found.
std::wstring CPlugInBase::GetUserSidDirectly(const std::wstring& userName) {
  HKEY users = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_READ, &users);
  if (opened != ERROR_SUCCESS) {
    QORV_LOG_ERROR("CPlugInBase::GetUserSidDirectly: could not open HKEY_USERS key, error - %d\n",
                   static_cast<int>(opened));
    return {};
  }
  std::wstring answer;
  for (DWORD index = 0;; ++index) {
    wchar_t subKey[512] = {};
    DWORD subKeyChars = 512;
    const LSTATUS status = RegEnumKeyExW(users, index, subKey, &subKeyChars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      QORV_LOG_ERROR("CPlugInBase::GetUserSidDirectly: could not find SID for user %ls\n", userName.c_str());
      break;
    }
    if (status != ERROR_SUCCESS) {
      QORV_LOG_ERROR("CPlugInBase::GetUserSidDirectly: could not enumerate key under HKEY_USERS root with index %d\n",
                     static_cast<int>(index));
      break;
    }
    const std::wstring environmentKey = std::wstring(subKey) + L"\\Volatile Environment";
    std::vector<wchar_t> value(512, L'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LSTATUS read = RegGetValueW(users, environmentKey.c_str(), L"USERNAME", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    // RegGetValueW reports the size it needs in bytes: 1200 gives a buffer of 601 characters. It
    // is a loop because the value may grow between two reads.
    while (read == ERROR_MORE_DATA) {
      value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      read = RegGetValueW(users, environmentKey.c_str(), L"USERNAME", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    }
    // An exact comparison, case included. A hive whose value could not be read is passed over.
    if (read == ERROR_SUCCESS && value[0] != L'\0' && userName == value.data()) {
      answer = subKey;
      break;
    }
  }
  RegCloseKey(users);
  return answer;
}

// Looks for the INTERACTIVE and SERVICE groups in the token of this process. If the token cannot
// be read or holds neither group the answer is 1, which makes GetCurrentUserSid look for
// explorer.exe.
int CPlugInBase::IsRunningAsService() {
  ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return 1;
  DWORD bytes = 0;
  GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &bytes);
  if (bytes == 0) return 1;
  std::vector<BYTE> buffer(bytes);
  if (!GetTokenInformation(token.get(), TokenGroups, buffer.data(), bytes, &bytes)) return 1;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  int answer = 1;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    // The last of the two groups in the token decides.
    if (SidIsWellKnown(groups->Groups[i].Sid, SECURITY_INTERACTIVE_RID)) answer = 0;
    else if (SidIsWellKnown(groups->Groups[i].Sid, SECURITY_SERVICE_RID)) answer = 1;
  }
  return answer;
}

// Returns the first match in snapshot order as an open handle that the caller must close.
// Processes that refuse full access are skipped, so they cannot match.
HANDLE CPlugInBase::FindProcessByName(const std::wstring& exeName) {
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE || snapshot.get() == nullptr) return nullptr;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    const std::wstring image = GetProcessImagePath(process);
    // Only the file name counts, without regard to case: C:\Windows\Explorer.EXE matches
    // explorer.exe.
    if (!image.empty() && PlugInTextEqualsNoCase(PathFindFileNameW(image.c_str()), exeName)) return process;
    CloseHandle(process);
  }
  SetLastError(ERROR_NOT_FOUND);
  return nullptr;
}

// Tries 64 characters, then 128, 192 and so on, for as long as the last error reports a buffer
// that is too small.
std::wstring CPlugInBase::GetProcessImagePath(HANDLE process) {
  std::vector<wchar_t> buffer(64, L'\0');
  for (;;) {
    // A successful call need not reset the last error, so an old value could be mistaken for the
    // outcome of this one.
    SetLastError(0);
    K32GetModuleFileNameExW(process, nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.assign(buffer.size() + 64, L'\0');
  }
  const DWORD error = GetLastError();
  // The buffer starts out zeroed, so a call that was refused and wrote nothing yields an empty
  // string, which FindProcessByName skips.
  if (error == 0 || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) return buffer.data();
  return {};
}
