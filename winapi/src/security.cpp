// SIDs, access tokens and impersonation.
#include "winapi/security.h"

#include <atomic>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <set>
#include <sstream>

#include "handle_table.h"
#include "process_image.h"
#include "process_object.h"
#include "sid.h"
#include "text.h"
#include "token_object.h"
#include "winapi/machine_root.h"
#include "winapi/process.h"
#include "sddl.h"

namespace qorv::winapi::detail {
namespace {

// The identity this thread has taken on, or null when it acts as the process.
// ImpersonateLoggedOnUser and SetThreadToken fill it, RevertToSelf and a null SetThreadToken clear
// it, and effective_token() reads it, so name lookups such as GetUserNameW follow the
// impersonation. Process tokens are built afresh from the machine identity, while tokens behind
// handles are shared objects whose session and enabled privileges can change after they are
// opened. Being thread_local, it never affects another thread, and a new thread starts without
// impersonation.
thread_local std::shared_ptr<Token> t_impersonation;

// The attributes of a group that is on and cannot be switched off; make_token gives them to each
// group it adds, with SE_GROUP_OWNER on top for Administrators.
constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

struct WellKnown {
  const wchar_t* sid;
  const wchar_t* domain;
  const wchar_t* name;
  SID_NAME_USE use;
};

// Searched from the top before the machine's own users, so an entry here wins over a user with the
// same SID or name. An empty domain is compared like any other: "Everyone" is found,
// "BUILTIN\Everyone" is not.
constexpr WellKnown kWellKnown[] = {
    {L"S-1-1-0", L"", L"Everyone", SidTypeWellKnownGroup},
    {L"S-1-2-0", L"", L"LOCAL", SidTypeWellKnownGroup},
    {L"S-1-5-4", L"NT AUTHORITY", L"INTERACTIVE", SidTypeWellKnownGroup},
    {L"S-1-5-6", L"NT AUTHORITY", L"SERVICE", SidTypeWellKnownGroup},
    {L"S-1-5-11", L"NT AUTHORITY", L"Authenticated Users", SidTypeWellKnownGroup},
    {L"S-1-5-15", L"NT AUTHORITY", L"This Organization", SidTypeWellKnownGroup},
    {L"S-1-5-18", L"NT AUTHORITY", L"SYSTEM", SidTypeWellKnownGroup},
    {L"S-1-5-19", L"NT AUTHORITY", L"LOCAL SERVICE", SidTypeWellKnownGroup},
    {L"S-1-5-20", L"NT AUTHORITY", L"NETWORK SERVICE", SidTypeWellKnownGroup},
    {L"S-1-5-32-544", L"BUILTIN", L"Administrators", SidTypeAlias},
    {L"S-1-5-32-545", L"BUILTIN", L"Users", SidTypeAlias},
};

// The three accounts that get no INTERACTIVE group in make_token. Only S-1-5-18 among them is also
// elevated by its SID alone.
bool is_system_account(std::wstring_view sid) {
  return sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20";
}

// Builds a new token on each call, so privileges switched on in one token do not show in another
// made for the same user. The groups are kept in the order they are pushed here, which is the
// order GetTokenInformation hands them out in. An unelevated interactive user ends up with six:
// Everyone, Users, INTERACTIVE, LOCAL, Authenticated Users and This Organization.
std::shared_ptr<Token> make_token(const MachineUser& user, DWORD session, bool elevated, bool service) {
  auto token = std::make_shared<Token>();
  token->user_name = user.name;
  token->domain = user.domain;
  token->user_sid = user.sid;
  token->uid = user.uid;
  token->profile = user.profile;
  token->session = session;
  // SYSTEM is elevated whatever the caller passes, which matters where OpenProcessToken passes
  // false for another process. The result, not the parameter, decides the Administrators group
  // here and later the privileges the token holds.
  token->elevated = elevated || user.sid == L"S-1-5-18";
  token->groups.push_back({L"S-1-1-0", kGroupOn});
  token->groups.push_back({L"S-1-5-32-545", kGroupOn});
  if (token->elevated) token->groups.push_back({L"S-1-5-32-544", kGroupOn | SE_GROUP_OWNER});
  // A service's token holds SERVICE; an interactive logon's INTERACTIVE; the system accounts
  // outside the service manager hold neither.
  if (service) token->groups.push_back({L"S-1-5-6", kGroupOn});
  else if (!is_system_account(user.sid)) token->groups.push_back({L"S-1-5-4", kGroupOn});
  token->groups.push_back({L"S-1-2-0", kGroupOn});
  token->groups.push_back({L"S-1-5-11", kGroupOn});
  token->groups.push_back({L"S-1-5-15", kGroupOn});
  return token;
}

// Used when the process has no account of its own in the machine identity: the first user listed,
// or SYSTEM when none is. A token can therefore always be made, and on a machine without users it
// is an elevated one.
MachineUser fallback_user(const MachineInfo& info) {
  if (!info.users.empty()) return info.users.front();
  return MachineUser{L"SYSTEM", L"NT AUTHORITY", L"S-1-5-18", -1, L"C:\\Windows\\system32\\config\\systemprofile"};
}


// Copies a name out with the platform's size rules (sizes include the terminator).
bool fits(const std::wstring& text, LPWSTR buffer, DWORD chars) { return buffer != nullptr && text.size() < chars; }

struct Account {
  std::wstring name, domain, sid;
  SID_NAME_USE use;
};

// Fills `out` only when it returns true. The SID is compared as text, so it must be in the form
// the table uses, such as "S-1-5-32-544"; LookupAccountSidW gets that from sid_to_text.
bool find_account_by_sid(const MachineInfo& info, std::wstring_view sid, Account& out) {
  for (const auto& w : kWellKnown) {
    if (sid == w.sid) {
      out = {w.name, w.domain, w.sid, w.use};
      return true;
    }
  }
  if (const auto* user = info.find_user_by_sid(sid)) {
    out = {user->name, user->domain, user->sid, SidTypeUser};
    return true;
  }
  return false;
}

// Accepts "name" or "domain\name", split at the first backslash. Without a domain, any domain
// matches: "Users" and "BUILTIN\Users" both give S-1-5-32-545, while "NT AUTHORITY\Users" fails on
// the table's domain and goes on to the machine's users.
bool find_account_by_name(const MachineInfo& info, std::wstring_view account, Account& out) {
  std::wstring_view domain, name = account;
  if (auto slash = account.find(L'\\'); slash != std::wstring_view::npos) {
    domain = account.substr(0, slash);
    name = account.substr(slash + 1);
  }
  for (const auto& w : kWellKnown) {
    if (iequals(name, w.name) && (domain.empty() || iequals(domain, w.domain))) {
      out = {w.name, w.domain, w.sid, w.use};
      return true;
    }
  }
  if (const auto* user = info.find_user_by_name(name); user && (domain.empty() || iequals(domain, user->domain))) {
    out = {user->name, user->domain, user->sid, SidTypeUser};
    return true;
  }
  return false;
}

// The ids serve as the low half of a LUID. LookupPrivilegeValueW gives them out,
// AdjustTokenPrivileges stores them in the token's enabled set and GetTokenInformation looks them
// up there, so all three must use this one table.
const struct {
  const wchar_t* name;
  DWORD id;
} kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2}, {L"SeAssignPrimaryTokenPrivilege", 3}, {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeTcbPrivilege", 7},         {L"SeSecurityPrivilege", 8},           {L"SeTakeOwnershipPrivilege", 9},
    {L"SeBackupPrivilege", 17},     {L"SeRestorePrivilege", 18},           {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},      {L"SeChangeNotifyPrivilege", 23},      {L"SeImpersonatePrivilege", 29},
};

// Privileges each token has switched on, by token object.
std::mutex& privileges_mutex() {
  // One lock for the enabled sets of all tokens, made on first use. It is needed because several
  // handles and threads can share one token object.
  static std::mutex m;
  return m;
}

}  // namespace

// Returns null when the machine has no such user, so the caller must check before using the token.
std::shared_ptr<Token> user_token(std::wstring_view user_name, DWORD session, bool elevated, bool service) {
  auto info = current_machine_info();
  const auto* user = info->find_user_by_name(user_name);
  if (!user) return nullptr;
  return make_token(*user, session, elevated, service);
}

// Reads the machine identity on each call, so a change of session, elevation or account shows in
// the next token but not in those already handed out.
std::shared_ptr<Token> process_token() {
  auto info = current_machine_info();
  const auto* user = info->process_account();
  MachineUser chosen = user ? *user : fallback_user(*info);
  return make_token(chosen, info->process_session, info->elevated, info->service);
}

// Without impersonation this is a new token each time: changes made to it are not seen by the next
// caller.
std::shared_ptr<Token> effective_token() { return t_impersonation ? t_impersonation : process_token(); }

}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;
using qorv::winapi::current_machine_info;

namespace {

// Keeps C++ exceptions from leaving functions with a C interface. Reading the machine identity can
// throw, so the entry points that need it run their body in here; the body sets its own error for
// failures it detects itself.
template <typename F>
BOOL guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // no usable machine root or machine.json
    return FALSE;
  }
}


}  // namespace

// Leaves an absolute descriptor: with all control bits zero, SE_SELF_RELATIVE is off, so its parts
// are read as pointers, here all null. The revision is checked before the memory is touched, so a
// refused call leaves it as it was.
BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = static_cast<BYTE>(revision);
  return TRUE;
}

// Stores the pointer, not a copy, so the list must live as long as the descriptor is used. Present
// with a null `dacl` is a null DACL, which grants everyone access; it is not the same as having no
// DACL, where SE_DACL_PRESENT stays off.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both bits are cleared first so that a second call cannot inherit "defaulted" from an earlier
  // one.
  sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    sd->Control |= SE_DACL_PRESENT;
    if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

// Writes the binary form: revision, count, six authority bytes, then `count` sub-authorities of
// four bytes each. Count 2 with 32 and 544 gives 8 + 2 * 4 = 16 bytes; sub-authorities past the
// count are ignored.
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0, DWORD sub1,
                                     DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                                     PSID* sid) {
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  std::string bytes;
  bytes += static_cast<char>(1);
  bytes += static_cast<char>(count);
  bytes.append(reinterpret_cast<const char*>(authority->Value), 6);
  // Lowest byte first, as the binary form requires: 544 is 0x220 and becomes 20 02 00 00.
  for (BYTE i = 0; i < count; ++i)
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((subs[i] >> shift) & 0xFF);
  *sid = sid_copy(bytes);
  if (*sid == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// The block goes to free(), so null is harmless but a SID inside a larger buffer, such as one from
// GetTokenInformation, must not be passed. The result is null, as on the platform.
PVOID WINAPI FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// A length of 0 is how sid_length says "not a valid SID"; this and GetLengthSid pass that on
// without setting an error.
BOOL WINAPI IsValidSid(PSID sid) { return sid_length(sid) != 0; }
DWORD WINAPI GetLengthSid(PSID sid) { return static_cast<DWORD>(sid_length(sid)); }

BOOL WINAPI EqualSid(PSID a, PSID b) {
  size_t la = sid_length(a), lb = sid_length(b);
  if (la == 0 || lb == 0) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // FALSE has two meanings here, so the error is cleared to let the caller tell "different" from
  // "one of them is invalid".
  SetLastError(ERROR_SUCCESS);
  return la == lb && std::memcmp(a, b, la) == 0;
}

// The source is measured first, so an invalid SID is reported even when the destination is also
// too small. Nothing is written on failure.
BOOL WINAPI CopySid(DWORD destination_bytes, PSID destination, PSID source) {
  size_t length = sid_length(source);
  if (length == 0) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (destination == nullptr || destination_bytes < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, source, length);
  return TRUE;
}

// The text is a LocalAlloc block that the caller releases with LocalFree. "S-1-5-18" takes 9
// characters with its terminator. `*text` is set only on success.
BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring out = sid_to_text(sid);
  if (out.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto* buffer = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (out.size() + 1) * sizeof(WCHAR)));
  if (buffer == nullptr) return FALSE;
  std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  *text = buffer;
  return TRUE;
}

// The reverse of ConvertSidToStringSidW. Text that sid_from_text cannot parse comes back as empty
// bytes and is refused before anything is allocated.
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (text == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string bytes = sid_from_text(text);
  if (bytes.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *sid = sid_copy(bytes);
  return *sid != nullptr;
}

namespace {

// An account of this machine, found by `find` over its identity, for a call naming `system` (null,
// empty or this computer's name). False with ERROR_NONE_MAPPED when another machine is named or
// nothing is found.
template <class Find>
bool find_local_account(LPCWSTR system, Find find, Account& account) {
  // The system name is compared before `find` runs, so a call for another machine never answers
  // with an account of this one.
  auto info = current_machine_info();
  if ((system != nullptr && *system != L'\0' && !iequals(system, info->computer_name)) || !find(*info, account)) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  return true;
}

}  // namespace

// Usually called twice: once with null or short buffers to learn the sizes, then with buffers that
// large. Only the counters and `use` are required from the start.
BOOL WINAPI LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD name_chars, LPWSTR domain,
                              LPDWORD domain_chars, PSID_NAME_USE use) {
  return guarded([&]() -> BOOL {
    if (name_chars == nullptr || domain_chars == nullptr || use == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::wstring text = sid_to_text(sid);
    if (text.empty()) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    Account account;
    if (!find_local_account(
            system, [&](const auto& info, Account& found) { return find_account_by_sid(info, text, found); }, account))
      return FALSE;
    // Both sizes are reported even if only one buffer is short, so a single retry is enough. For
    // S-1-5-32-544 a failed call asks for 15 and 8 characters (terminators included), while a
    // successful one returns 14 and 7, the lengths of "Administrators" and "BUILTIN".
    if (!fits(account.name, name, *name_chars) || !fits(account.domain, domain, *domain_chars)) {
      *name_chars = static_cast<DWORD>(account.name.size() + 1);
      *domain_chars = static_cast<DWORD>(account.domain.size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(name, account.name.c_str(), (account.name.size() + 1) * sizeof(WCHAR));
    std::memcpy(domain, account.domain.c_str(), (account.domain.size() + 1) * sizeof(WCHAR));
    *name_chars = static_cast<DWORD>(account.name.size());
    *domain_chars = static_cast<DWORD>(account.domain.size());
    *use = account.use;
    return TRUE;
  });
}

// The same two-call pattern as LookupAccountSidW, with the SID counted in bytes and the domain in
// characters. SetEntriesInAclW uses it to resolve trustees given by name.
BOOL WINAPI LookupAccountNameW(LPCWSTR system, LPCWSTR account_name, PSID sid, LPDWORD sid_bytes, LPWSTR domain,
                               LPDWORD domain_chars, PSID_NAME_USE use) {
  return guarded([&]() -> BOOL {
    if (account_name == nullptr || sid_bytes == nullptr || domain_chars == nullptr || use == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    Account account;
    // An empty account name is turned away before the search and ends as ERROR_NONE_MAPPED, like a
    // name nobody has.
    if (!find_local_account(
            system,
            [&](const auto& info, Account& found) {
              return *account_name != L'\0' && find_account_by_name(info, account_name, found);
            },
            account))
      return FALSE;
    std::string bytes = sid_from_text(account.sid);
    // Nothing is copied unless both outputs fit. "BUILTIN\Administrators" needs 16 bytes for the
    // SID and 8 characters for the domain; success returns 16 and 7.
    if (sid == nullptr || *sid_bytes < bytes.size() || !fits(account.domain, domain, *domain_chars)) {
      *sid_bytes = static_cast<DWORD>(bytes.size());
      *domain_chars = static_cast<DWORD>(account.domain.size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(sid, bytes.data(), bytes.size());
    std::memcpy(domain, account.domain.c_str(), (account.domain.size() + 1) * sizeof(WCHAR));
    *sid_bytes = static_cast<DWORD>(bytes.size());
    *domain_chars = static_cast<DWORD>(account.domain.size());
    *use = account.use;
    return TRUE;
  });
}

BOOL WINAPI GetUserNameW(LPWSTR buffer, LPDWORD chars) {
  return guarded([&]() -> BOOL {
    if (chars == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The impersonated user's name while the thread impersonates, otherwise the process account's.
    const std::wstring name = effective_token()->user_name;
    if (!fits(name, buffer, *chars)) {
      *chars = static_cast<DWORD>(name.size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Unlike the account lookups, the count returned on success includes the terminator: "SYSTEM"
    // gives 7 both when the buffer is short and when it fits.
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *chars = static_cast<DWORD>(name.size() + 1);
    return TRUE;
  });
}

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  return guarded([&]() -> BOOL {
    if (token == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::shared_ptr<Token> result;
    // The pseudo-handle is answered before the handle table is asked.
    if (process == GetCurrentProcess()) {
      result = process_token();
    } else {
      auto object = handle_object<Process>(process);
      if (!object) return FALSE;
      const pid_t pid = object->state()->pid;
      // A real handle to this very process must give the same answer as the pseudo-handle,
      // including service and elevation, which the branch for other processes does not know.
      if (pid == ::getpid()) {
        result = process_token();
      } else {
        // Another process acts as the machine user its Linux owner stands for.
        auto info = current_machine_info();
        const auto* user = info->find_user_by_uid(process_owner_uid(pid));
        if (user == nullptr) {
          // An owner uid that belongs to no machine user has no identity to put in a token, so the
          // call is refused instead of using fallback_user.
          SetLastError(ERROR_ACCESS_DENIED);
          return FALSE;
        }
        DWORD session = 0;
        ProcessIdToSessionId(static_cast<DWORD>(pid), &session);
        // Elevation is not derived for another process, so only one run by SYSTEM gets an elevated
        // token.
        result = make_token(*user, session, false, false);
      }
    }
    // Later calls test single rights such as TOKEN_QUERY in the stored mask, so "as much as
    // allowed" has to be turned into those bits before the handle is made.
    if (access & MAXIMUM_ALLOWED) access = TOKEN_ALL_ACCESS;
    *token = HandleTable::instance().insert(result, access);
    return TRUE;
  });
}

BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD access, BOOL, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the calling thread's token can be reached, since it lives in a thread_local.
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // ERROR_NO_TOKEN is the usual answer for a thread that does not impersonate; callers commonly go
  // on to OpenProcessToken then.
  if (!t_impersonation) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  if (access & MAXIMUM_ALLOWED) access = TOKEN_ALL_ACCESS;
  *token = HandleTable::instance().insert(t_impersonation, access);
  return TRUE;
}

// Works in two steps: the switch gathers the answer, either as finished bytes in `out` or as SIDs
// with a nonzero `fixed`, then the size is checked once and the answer written. A new class must
// choose one of the two forms.
BOOL WINAPI GetTokenInformation(HANDLE token_handle, TOKEN_INFORMATION_CLASS information_class, LPVOID information,
                                DWORD information_bytes, PDWORD return_bytes) {
  DWORD access = 0;
  auto token = handle_object<Token>(token_handle, &access);
  if (!token) return FALSE;
  if (!(access & TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The size pointer is required even when the buffer is large enough.
  if (return_bytes == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::vector<unsigned char> out;
  auto dword = [&out](DWORD value) {
    out.resize(sizeof(DWORD));
    std::memcpy(out.data(), &value, sizeof(DWORD));
  };
  // Records with SIDs: the fixed part first, the SIDs after it, pointers into the caller's buffer.
  std::vector<std::pair<std::string, DWORD>> sids;
  // Stays 0 for answers without pointers; a nonzero value selects the layout with SIDs behind the
  // fixed part.
  size_t fixed = 0;
  switch (information_class) {
    case TokenUser:
      sids.push_back({sid_from_text(token->user_sid), 0});
      fixed = sizeof(TOKEN_USER);
      break;
    case TokenGroups:
      for (const auto& g : token->groups) sids.push_back({sid_from_text(g.sid), g.attributes});
      // TOKEN_GROUPS declares one array entry, so room for at least one is kept even with no
      // groups.
      fixed = offsetof(TOKEN_GROUPS, Groups) + std::max<size_t>(1, sids.size()) * sizeof(SID_AND_ATTRIBUTES);
      break;
    case TokenType:
      dword(token->type);
      break;
    case TokenImpersonationLevel:
      // A primary token has no impersonation level to report.
      if (token->type != TokenImpersonation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      dword(token->impersonation_level);
      break;
    case TokenSessionId:
      dword(token->session);
      break;
    case TokenElevation:
      dword(token->elevated ? 1 : 0);
      break;
    case TokenElevationType:
      // The values of TokenElevationTypeFull and TokenElevationTypeLimited.
      dword(token->elevated ? 2 : 3);
      break;
    case TokenPrivileges: {
      std::vector<LUID_AND_ATTRIBUTES> list;
      // An unelevated token lists no privileges at all, matching AdjustTokenPrivileges, which
      // assigns it none. An elevated one lists the whole table, with the enabled ones marked.
      if (token->elevated) {
        std::lock_guard<std::mutex> lock(privileges_mutex());
        const auto& enabled = token->enabled_privileges;
        for (const auto& p : kPrivileges)
          list.push_back({{p.id, 0}, enabled.count(p.id) ? SE_PRIVILEGE_ENABLED : 0u});
      }
      size_t bytes = offsetof(TOKEN_PRIVILEGES, Privileges) + std::max<size_t>(1, list.size()) * sizeof(LUID_AND_ATTRIBUTES);
      // Zeroed so that the one entry kept for an empty list holds no stray bytes.
      out.assign(bytes, 0);
      DWORD count = static_cast<DWORD>(list.size());
      std::memcpy(out.data(), &count, sizeof(count));
      if (!list.empty())
        std::memcpy(out.data() + offsetof(TOKEN_PRIVILEGES, Privileges), list.data(), list.size() * sizeof(LUID_AND_ATTRIBUTES));
      break;
    }
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
  // For a 64-bit caller asking for TokenUser of SYSTEM: 16 bytes of TOKEN_USER plus a 12-byte SID
  // make 28. The size is reported before the buffer is judged, so a first call with a null buffer
  // learns it.
  size_t needed = out.size();
  if (fixed != 0) {
    needed = fixed;
    for (const auto& s : sids) needed += s.first.size();
  }
  *return_bytes = static_cast<DWORD>(needed);
  if (information == nullptr || information_bytes < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* base = static_cast<unsigned char*>(information);
  if (fixed == 0) {
    std::memcpy(base, out.data(), out.size());
    return TRUE;
  }
  std::memset(base, 0, fixed);
  // The SIDs are packed one after another behind the fixed part and the entries point at them
  // inside the caller's buffer. Copying the block elsewhere leaves those pointers aimed at the old
  // one.
  unsigned char* next = base + fixed;
  SID_AND_ATTRIBUTES* entries;
  if (information_class == TokenUser) {
    entries = &reinterpret_cast<TOKEN_USER*>(base)->User;
  } else {
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(base);
    groups->GroupCount = static_cast<DWORD>(sids.size());
    entries = groups->Groups;
  }
  for (size_t i = 0; i < sids.size(); ++i) {
    std::memcpy(next, sids[i].first.data(), sids[i].first.size());
    entries[i].Sid = next;
    entries[i].Attributes = sids[i].second;
    next += sids[i].first.size();
  }
  return TRUE;
}

// Only the session can be changed, and it changes in the token itself, so every handle to that
// token sees it. The elevation asked for is the calling process's, not the token's.
BOOL WINAPI SetTokenInformation(HANDLE token_handle, TOKEN_INFORMATION_CLASS information_class, LPVOID information,
                                DWORD information_bytes) {
  DWORD access = 0;
  auto token = handle_object<Token>(token_handle, &access);
  if (!token) return FALSE;
  if (information_class != TokenSessionId) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (information == nullptr || information_bytes < sizeof(DWORD)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return guarded([&]() -> BOOL {
    // Moving a token to another session takes the trusted computing base privilege.
    if (!(access & TOKEN_ADJUST_SESSIONID) || !current_machine_info()->elevated) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    std::memcpy(&token->session, information, sizeof(DWORD));
    return TRUE;
  });
}

// The copy is independent: later session or privilege changes on either token do not reach the
// other, though the copy starts with the privileges enabled in the source.
BOOL WINAPI DuplicateTokenEx(HANDLE token_handle, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                             SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE new_token) {
  DWORD granted = 0;
  auto token = handle_object<Token>(token_handle, &granted);
  if (!token) return FALSE;
  if (new_token == nullptr || (type != TokenPrimary && type != TokenImpersonation) || level > SecurityDelegation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(granted & TOKEN_DUPLICATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A level can be kept or lowered but not raised: an identification token (1) cannot become an
  // impersonation one (2). The check applies even when a primary token is asked for; a primary
  // source has no such limit.
  if (token->type == TokenImpersonation && static_cast<DWORD>(level) > token->impersonation_level) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  auto copy = std::make_shared<Token>(*token);
  copy->type = static_cast<DWORD>(type);
  copy->impersonation_level = static_cast<DWORD>(level);
  // Zero asks for the same rights as the source handle; this must precede the MAXIMUM_ALLOWED
  // step, which then covers both cases.
  if (access == 0) access = granted;
  if (access & MAXIMUM_ALLOWED) access = TOKEN_ALL_ACCESS;
  *new_token = HandleTable::instance().insert(copy, access,
                                               (attributes && attributes->bInheritHandle) ? HANDLE_FLAG_INHERIT : 0);
  return TRUE;
}

BOOL WINAPI ImpersonateLoggedOnUser(HANDLE token_handle) {
  auto token = handle_object<Token>(token_handle);
  if (!token) return FALSE;
  // A copy, because type and level are changed below and the token behind the caller's handle must
  // keep its own. The impersonation also outlives that handle.
  auto copy = std::make_shared<Token>(*token);
  copy->type = TokenImpersonation;
  // Level 0 is SecurityAnonymous, under which the thread could not act as the user, so it is
  // raised to SecurityImpersonation; a level already set is kept.
  if (copy->impersonation_level == 0) copy->impersonation_level = SecurityImpersonation;
  t_impersonation = copy;
  return TRUE;
}

// Takes an impersonation token as it is, shared with the handle, whereas ImpersonateLoggedOnUser
// copies and converts. A primary token must go through DuplicateTokenEx first. A null token ends
// the impersonation, regardless of set_revert_to_self_fails.
BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token_handle) {
  if (thread != nullptr && *thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (token_handle == nullptr) {
    t_impersonation.reset();
    return TRUE;
  }
  auto token = handle_object<Token>(token_handle);
  if (!token) return FALSE;
  if (token->type != TokenImpersonation) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return FALSE;
  }
  t_impersonation = token;
  return TRUE;
}

namespace {
// Process-wide, so it is atomic: one thread may set it while others revert.
std::atomic<bool> g_revert_fails{false};
}  // namespace

// Makes RevertToSelf fail in all threads until called again with false, so that callers' handling
// of that failure can be exercised.
void qorv::winapi::set_revert_to_self_fails(bool fails) { g_revert_fails = fails; }

BOOL WINAPI RevertToSelf() {
  // A failed revert leaves the impersonation in place, so the caller still acts as the other user
  // and must not carry on as if it were itself.
  if (g_revert_fails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  t_impersonation.reset();
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
  // Any non-empty system name is refused, even this computer's own, unlike in the account lookups.
  if (name == nullptr || luid == nullptr || (system != nullptr && *system != L'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const auto& p : kPrivileges) {
    if (iequals(name, p.name)) {
      luid->LowPart = p.id;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

// Records the previous state first, then applies the change, all under one lock so that no other
// thread's change falls between the two.
BOOL WINAPI AdjustTokenPrivileges(HANDLE token_handle, BOOL disable_all, PTOKEN_PRIVILEGES new_state,
                                  DWORD buffer_bytes, PTOKEN_PRIVILEGES previous_state, PDWORD return_bytes) {
  DWORD access = 0;
  auto token = handle_object<Token>(token_handle, &access);
  if (!token) return FALSE;
  if (!(access & TOKEN_ADJUST_PRIVILEGES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!disable_all && new_state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(privileges_mutex());
  auto& enabled = token->enabled_privileges;
  const DWORD count = new_state ? new_state->PrivilegeCount : 0;
  if (previous_state != nullptr) {
    // Sized for all the entries named, though fewer may be written: three take 4 + 3 * 12 = 40
    // bytes. A buffer that is too small fails the call before any privilege has changed.
    const size_t needed = offsetof(TOKEN_PRIVILEGES, Privileges) + std::max<DWORD>(1, count) * sizeof(LUID_AND_ATTRIBUTES);
    if (return_bytes) *return_bytes = static_cast<DWORD>(needed);
    if (buffer_bytes < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Counts up as entries are written, so for an unelevated token it stays 0.
    previous_state->PrivilegeCount = 0;
    for (DWORD i = 0; i < count; ++i) {
      DWORD id = new_state->Privileges[i].Luid.LowPart;
      if (!token->elevated) continue;
      previous_state->Privileges[previous_state->PrivilegeCount++] = {{id, 0}, enabled.count(id) ? SE_PRIVILEGE_ENABLED : 0u};
    }
  }
  bool all_assigned = true;
  if (disable_all) {
    enabled.clear();
  } else {
    for (DWORD i = 0; i < count; ++i) {
      const auto& entry = new_state->Privileges[i];
      // An unelevated token holds no privileges, so each one named is skipped and remembered for
      // the final error.
      if (!token->elevated) {
        all_assigned = false;
        continue;
      }
      if (entry.Attributes & SE_PRIVILEGE_ENABLED) enabled.insert(entry.Luid.LowPart);
      else enabled.erase(entry.Luid.LowPart);
    }
  }
  // The call returns TRUE even when nothing was assigned, as on the platform. Callers must check
  // the last error: enabling SeDebugPrivilege on an unelevated token gives TRUE with
  // ERROR_NOT_ALL_ASSIGNED.
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}
