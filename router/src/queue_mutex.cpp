// A lock held for a few instructions at a time by threads that meet on it all the time.
#include "router/queue_mutex.h"

#include "concurrent/adaptive_spin.h"
#include "concurrent/futex.h"

namespace qorv::router {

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
    concurrent::futex_wait(state_, held_with_sleepers);
  }
}

void queue_mutex::wake_one() noexcept {
  concurrent::futex_wake(state_, 1);
}

}  // namespace qorv::router
