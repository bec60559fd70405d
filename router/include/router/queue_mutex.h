#pragma once

#include <atomic>
#include <cstdint>

namespace qorv::router {

// A lock held for a few instructions at a time by threads that meet on it all the time: a message
// queue's posters and the worker that serves it, and the per-request locks of requests, futures,
// the endpoint's handler table and the current router. A waiter spins a moment before it
// sleeps: a sleep and the wake-up it then needs cost both threads a system call, far more than the
// holder's stay. Exclusive only, not re-entrant; meets the Lockable requirements.
class queue_mutex {
 public:
  queue_mutex() = default;
  queue_mutex(const queue_mutex&) = delete;
  queue_mutex& operator=(const queue_mutex&) = delete;

  void lock() noexcept {
    uint32_t expected = free;
    if (!state_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed))
      lock_contended();
  }
  bool try_lock() noexcept {
    uint32_t expected = free;
    return state_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(free, std::memory_order_release) == held_with_sleepers) wake_one();
  }

 private:
  enum : uint32_t { free = 0, held = 1, held_with_sleepers = 2 };
  void lock_contended() noexcept;
  void wake_one() noexcept;

  std::atomic<uint32_t> state_{free};
};

}  // namespace qorv::router
