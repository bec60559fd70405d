#pragma once
// Reaching the interactive user from a process that may be a service: the active session, its
// user's token, whether this process is a service, and impersonation for one scope. No state.

#include <cstdint>

#include <windows.h>

namespace qorv::platform::service_helpers {

// The first active session's id; 0 when none is active or the sessions cannot be listed.
std::uint32_t getActiveSessionID();

// The primary token of the active session's user (the caller closes it), or null.
HANDLE getUserTokenForActiveSession();

// True unless the process token's groups say interactive (the last of INTERACTIVE and SERVICE
// in token order decides; neither, or an unreadable token, counts as a service).
bool isRunningAsService();

// Impersonates `token` on the calling thread for the guard's life when the token is valid and
// the process runs as a service; otherwise the thread keeps its own identity. Owns and closes the
// token. Created and destroyed on the same thread. A revert that fails ends the process: the
// thread must not go on as the user.
class TryImpersonateThreadAsUser {
 public:
  explicit TryImpersonateThreadAsUser(HANDLE token);
  ~TryImpersonateThreadAsUser();
  TryImpersonateThreadAsUser(const TryImpersonateThreadAsUser&) = delete;
  TryImpersonateThreadAsUser& operator=(const TryImpersonateThreadAsUser&) = delete;

  bool impersonating() const { return impersonating_; }

 private:
  bool impersonating_ = false;
  HANDLE token_;
};

}  // namespace qorv::platform::service_helpers
