#pragma once
// Sleeping on and waking a 32-bit atomic word of this process: the platform's WaitOnAddress family.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "winapi/wait_on_address.h"

namespace qorv::concurrent {

// The word is handed to the platform as the plain word it wraps.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`, at most `timeout` (relative, rounded up to a millisecond)
// when given; returns at once when it does not. May return early for no reason: callers look at
// the word again.
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout = nullptr) noexcept {
  DWORD milliseconds = INFINITE;
  if (timeout != nullptr) {
    const auto ns = std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(ns).count();
    milliseconds = ms <= 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  }
  WaitOnAddress(&word, &expected, sizeof expected, milliseconds);
}

// Wakes one sleeper of `word` when `count` is 1, else all of them.
inline void futex_wake(std::atomic<uint32_t>& word, int count) noexcept {
  if (count == 1) {
    WakeByAddressSingle(&word);
  } else {
    WakeByAddressAll(&word);
  }
}

}  // namespace qorv::concurrent
