#pragma once
// The machine-wide single-instance lock of the plug-in installer utility.

#include <cstdint>
#include <string>

namespace pindrel {

inline constexpr int64_t LOCK_ATTEMPT_SECONDS = 6;
inline constexpr uint32_t LOCK_ATTEMPTS = 10;

// L"Global\\priv-admin_vazududeruzaz_plugin_installer".
std::wstring unique_process_lock_name();

}  // namespace pindrel

// Opens or creates the named mutex and waits for it: at most `attempts` waits of `attemptSeconds`
// each on one handle (a failed open sleeps `attemptSeconds` instead). True when the mutex was
// obtained, also as an abandoned mutex of a holder that died; its handle then stays open until the
// process ends, so the lock goes with the process. False (handle closed) otherwise, and for zero
// attempts. Runs on the main thread at start-up and logs its start and its status.
bool acquire_unique_process_lock(const std::wstring& name, int64_t attemptSeconds, uint32_t attempts);
