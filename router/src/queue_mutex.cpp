#include "router/queue_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "concurrent/adaptive_spin.h"

namespace qorv::router {

// The state word is handed to the futex calls as the plain word it wraps.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

namespace {

// A few microseconds at most: longer than a holder's stay, shorter than a sleep and its wake-up.
constexpr int spins = 100;

}  // namespace

void queue_mutex::lock_contended() noexcept {
  for (int i = 0; i < spins; ++i) {
    concurrent::cpu_relax();
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == free &&
        state_.compare_exchange_weak(seen, held, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // From here on the lock is taken marked as having sleepers, so that whoever lets it go wakes
  // one; a woken waiter that finds it taken again marks it and sleeps on.
  while (state_.exchange(held_with_sleepers, std::memory_order_acquire) != free) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, held_with_sleepers, nullptr,
              nullptr, 0);
  }
}

void queue_mutex::wake_one() noexcept {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qorv::router
