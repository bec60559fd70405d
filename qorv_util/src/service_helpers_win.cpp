// The active session, its user's token and whether this process is a service.
#include "qorv_util/service_helpers_win.h"

#include <windows.h>
#include <wtsapi32.h>

#include "utils/log.h"

namespace qorv::util {

// Finds the session a user is active in, hands out a token for that user, and tells whether this
// process runs as a service. The token path enumerates the sessions, takes the first active one,
// asks for its user's token and returns a duplicate. The service check is separate and looks only
// at the group SIDs in the process's own token. Nothing is cached, so each call asks the system
// again.
std::uint32_t detail::active_session_id(const char* line_end, int count_level) {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    QORV_LOG_ERROR("WTSEnumerateSessions failed: error=0x%08X%s", static_cast<unsigned>(GetLastError()), line_end);
    return 0;
  }
  QORV_LOG_AT(count_level, "Active sessions count = %lu%s", static_cast<unsigned long>(count), line_end);
  std::uint32_t id = 0;
  // With no active session the id stays 0, the same value a failed enumeration returns, so callers
  // cannot tell the two apart.
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State == WTSActive) {
      id = sessions[i].SessionId;
      break;
    }
  }
  WTSFreeMemory(sessions);
  QORV_LOG_INFO("Active sessions id = %lu%s", static_cast<unsigned long>(id), line_end);
  return id;
}

std::uint32_t get_active_session_id() { return detail::active_session_id("\n", utils::log::debug); }

// The caller owns the returned handle and must close it. Failure is INVALID_HANDLE_VALUE, not
// null. WTSQueryUserToken needs a caller running as LocalSystem.
HANDLE active_console_primary_access_token(int token_type) {
  HANDLE result = INVALID_HANDLE_VALUE;
  const std::uint32_t session = get_active_session_id();
  if (session == 0) {
    QORV_LOG_ERROR("The only system session is active\n");
    return result;
  }
  HANDLE user_token = nullptr;
  if (!WTSQueryUserToken(session, &user_token)) {
    QORV_LOG_ERROR("Failed to get access token for console user: GLE: %d\n", static_cast<int>(GetLastError()));
    return result;
  }
  if (!DuplicateTokenEx(user_token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                        static_cast<TOKEN_TYPE>(token_type), &result)) {
    QORV_LOG_ERROR("Failed to duplicate the token: GLE: %d\n", static_cast<int>(GetLastError()));
    // Failure must look the same on every path, whatever the call left in the output.
    result = INVALID_HANDLE_VALUE;
  }
  // A failed close is logged, never thrown: this may run while an exception is in flight.
  if (!CloseHandle(user_token))
    QORV_LOG_ERROR("Failed to close the console user's token: GLE: %d\n", static_cast<int>(GetLastError()));
  return result;
}

bool detail::running_as_service(const char* line_end) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    QORV_LOG_ERROR("Failed to open the process handle. GLE: %d%s", static_cast<int>(GetLastError()), line_end);
    return true;
  }
  PTOKEN_GROUPS groups = nullptr;
  DWORD size = 0;
  // The first call is expected to fail: with no buffer it only stores the needed byte count in
  // size.
  if (!GetTokenInformation(token, TokenGroups, nullptr, 0, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // Zero-filled, so GroupCount starts at 0 and an unfilled block gives the loop below nothing to
    // visit.
    groups = static_cast<PTOKEN_GROUPS>(LocalAlloc(LMEM_ZEROINIT, size));
    if (groups != nullptr && !GetTokenInformation(token, TokenGroups, groups, size, &size))
      QORV_LOG_ERROR("Failed to get token information for groups. GLE: %d%s", static_cast<int>(GetLastError()), line_end);
  } else {
    QORV_LOG_ERROR("GetTokenInformation() had a buffer measurement error. GLE: %d%s", static_cast<int>(GetLastError()), line_end);
  }
  CloseHandle(token);

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr;
  PSID service = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive)) {
    QORV_LOG_INFO("Failed to get the SID for the interactive groups.%s", line_end);
    interactive = nullptr;
  }
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
    QORV_LOG_INFO("Failed to get the SID for the service groups.%s", line_end);
    service = nullptr;
  }
  // Without a matching group the answer stays true, as it does when the token cannot be opened.
  bool answer = true;
  if (groups != nullptr) {
    // There is no early exit, so the last match decides: interactive at index 2 and service at
    // index 5 give true, the reverse order gives false.
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      if (interactive != nullptr && EqualSid(groups->Groups[i].Sid, interactive)) answer = false;
      else if (service != nullptr && EqualSid(groups->Groups[i].Sid, service)) answer = true;
    }
  }
  if (interactive != nullptr) FreeSid(interactive);
  if (service != nullptr) FreeSid(service);
  if (groups != nullptr) LocalFree(groups);
  return answer;
}

bool running_as_service() { return detail::running_as_service("\n"); }

}  // namespace qorv::util
