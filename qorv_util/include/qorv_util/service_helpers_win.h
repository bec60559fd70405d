#pragma once
// What code running as a service (or elevated) asks before it acts for the interactive user: the
// active terminal-services session, a token of its user, and whether this process is a service.
// No state; any thread.

#include <cstdint>

#include <windows.h>

namespace qorv::util {

// The id of the first active session; 0 when none is active or the sessions cannot be listed.
std::uint32_t get_active_session_id();

// A new token (1 primary, 2 impersonation) of the user of the active session, which the caller
// closes; INVALID_HANDLE_VALUE when there is no such user or the token cannot be had.
HANDLE active_console_primary_access_token(int token_type);

// True unless the process token says interactive: the last of the INTERACTIVE and SERVICE groups
// in token order decides, and a token with neither (or one that cannot be read) counts as a service.
bool running_as_service();

// The implementations behind both families of these functions (the ones above and
// qorv_platform/interactive_user_win.h), which differ only in their log lines: `line_end` ends each
// line ("\n" or ""), `count_level` is the level of the session count line.
namespace detail {
std::uint32_t active_session_id(const char* line_end, int count_level);
bool running_as_service(const char* line_end);
}  // namespace detail

}  // namespace qorv::util
