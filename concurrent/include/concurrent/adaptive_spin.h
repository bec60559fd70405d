#pragma once

#include <algorithm>
#include <cstdint>

namespace qorv::concurrent {

// One pause of a spin: tells the processor that this thread only waits.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether a short spin (or poll) before a sleep is worth trying. A spin pays only when the other
// side runs on another processor at that moment and answers within it; kept to one processor, or
// facing an answer that always takes longer (a round trip through another process), it never
// succeeds and only burns what the other side needs. A failed spin is skipped for the next 1, 2,
// 4 .. 256 waits, so that a spin that cannot succeed costs next to nothing; a spin that succeeds
// is tried every time again. Not thread-safe: one per thread, or per loop that runs on one thread
// at a time.
class adaptive_spin {
 public:
  bool worth_trying() noexcept {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }
  void spun(bool succeeded) noexcept {
    if (succeeded) {
      backoff_ = 0;
      return;
    }
    backoff_ = std::min<uint32_t>(backoff_ == 0 ? 1 : backoff_ * 2, max_backoff);
    skip_ = backoff_;
  }
  // When worth trying, spins up to `pauses` pauses until `done()` holds, and learns from it;
  // whether `done()` held.
  template <class Done>
  bool spin_until(int pauses, Done done) {
    if (!worth_trying()) return false;
    for (int i = 0; i < pauses && !done(); ++i) cpu_relax();
    const bool succeeded = done();
    spun(succeeded);
    return succeeded;
  }

 private:
  static constexpr uint32_t max_backoff = 256;
  uint32_t skip_ = 0;
  uint32_t backoff_ = 0;
};

}  // namespace qorv::concurrent
