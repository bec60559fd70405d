#pragma once
// The steady-clock deadline that the counter's timed wait and the timers share.

#include <chrono>

namespace utils::threading::detail {

// now + d on the steady clock, saturating at the clock's largest value instead of overflowing.
inline std::chrono::steady_clock::time_point saturating_deadline(std::chrono::milliseconds d) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  if (d <= std::chrono::milliseconds::zero()) return now;
  const auto room = clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= d) return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(d);
}

}  // namespace utils::threading::detail
