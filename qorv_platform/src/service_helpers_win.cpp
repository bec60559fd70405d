#include "qorv_platform/service_helpers_win.h"

#include <windows.h>
#include <wtsapi32.h>

#include <cstdlib>

#include "utils/log.h"

namespace qorv::platform::service_helpers {
namespace {

bool valid(HANDLE token) { return token != nullptr && token != INVALID_HANDLE_VALUE; }

}  // namespace

std::uint32_t getActiveSessionID() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    QORV_LOG_ERROR("WTSEnumerateSessions failed: error=0x%08X", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  QORV_LOG_INFO("Active sessions count = %lu", static_cast<unsigned long>(count));
  std::uint32_t id = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State == WTSActive) {
      id = sessions[i].SessionId;
      break;
    }
  }
  WTSFreeMemory(sessions);
  QORV_LOG_INFO("Active sessions id = %lu", static_cast<unsigned long>(id));
  return id;
}

HANDLE getUserTokenForActiveSession() {
  const std::uint32_t session = getActiveSessionID();
  if (session == 0) {
    QORV_LOG_ERROR("Failed to obtain active session. getActiveSessionID() returned: %lu",
                   static_cast<unsigned long>(session));
    return nullptr;
  }
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) {
    QORV_LOG_ERROR("Failed to obtain user token for the session: 0x%08X", static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  return token;
}

bool isRunningAsService() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    QORV_LOG_ERROR("Failed to open the process handle. GLE: %d", static_cast<int>(GetLastError()));
    return true;
  }
  PTOKEN_GROUPS groups = nullptr;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenGroups, nullptr, 0, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    groups = static_cast<PTOKEN_GROUPS>(LocalAlloc(LMEM_ZEROINIT, size));
    if (groups != nullptr && !GetTokenInformation(token, TokenGroups, groups, size, &size))
      QORV_LOG_ERROR("Failed to get token information for groups. GLE: %d", static_cast<int>(GetLastError()));
  } else {
    QORV_LOG_ERROR("GetTokenInformation() had a buffer measurement error. GLE: %d", static_cast<int>(GetLastError()));
  }
  CloseHandle(token);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr;
  PSID service = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive)) {
    QORV_LOG_INFO("Failed to get the SID for the interactive groups.");
    interactive = nullptr;
  }
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
    QORV_LOG_INFO("Failed to get the SID for the service groups.");
    service = nullptr;
  }
  bool answer = true;
  if (groups != nullptr) {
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

TryImpersonateThreadAsUser::TryImpersonateThreadAsUser(HANDLE token) : token_(token) {
  if (valid(token_) && isRunningAsService()) {
    impersonating_ = SetThreadToken(nullptr, token_) != FALSE;
    QORV_LOG_INFO("Tried to impersonate thread. Result: %s. Err: %d", impersonating_ ? "SUCCESS" : "FAILED",
                  static_cast<int>(GetLastError()));
  } else {
    QORV_LOG_INFO("Request to impersonate the thread, but token is invalid or running not as system");
  }
}

TryImpersonateThreadAsUser::~TryImpersonateThreadAsUser() {
  if (impersonating_) {
    const bool reverted = RevertToSelf() != FALSE;
    const int error = static_cast<int>(GetLastError());
    QORV_LOG_INFO("Tried to revert the impersonation. Result: %s. Err: %d", reverted ? "SUCCESS" : "FAILED", error);
    // The thread would go on as the user, with whatever the caller does next: the process ends.
    if (!reverted) {
      QORV_LOG_ERROR("Cannot revert the impersonation (error %d); ending the process", error);
      std::abort();
    }
  }
  if (valid(token_)) CloseHandle(token_);
}

}  // namespace qorv::platform::service_helpers
