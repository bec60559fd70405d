// Reaching the interactive user from a service: session, token, impersonation.
#include "qorv_platform/interactive_user_win.h"

#include <windows.h>
#include <wtsapi32.h>

#include <cstdlib>

#include "qorv_util/service_helpers_win.h"
#include "utils/log.h"

namespace qorv::platform::service_helpers {
namespace {

// Lets a service find the active session, get its user's token and act as that user for a while.
// The impersonation class works on the current thread: its constructor starts acting as the user
// and its destructor goes back, so it must be destroyed on the thread that made it. It also takes
// over the token handle it is given.
bool valid(HANDLE token) { return token != nullptr && token != INVALID_HANDLE_VALUE; }

}  // namespace

std::uint32_t getActiveSessionID() { return util::detail::active_session_id("", utils::log::info); }

HANDLE getUserTokenForActiveSession() {
  const std::uint32_t session = getActiveSessionID();
  // Session 0 belongs to services and has no interactive user, so it counts as a failure. On
  // success the caller must close the returned token.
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

bool isRunningAsService() { return util::detail::running_as_service(""); }

TryImpersonateThreadAsUser::TryImpersonateThreadAsUser(HANDLE token) : token_(token) {
  // If either condition fails, the thread keeps its identity and the caller simply goes on. The
  // token is still closed at the end.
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
    // Read before logging, which could overwrite it.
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
