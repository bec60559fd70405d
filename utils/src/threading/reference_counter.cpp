#include "utils/threading/reference_counter.h"

#include <stdexcept>

#include "threading/counter_wait.h"

namespace utils::threading {

void ReferenceCounter::increment() {
  std::lock_guard lock(mutex_);
  ++count_;
  changed_.notify_all();
}

void ReferenceCounter::decrement() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) throw std::out_of_range(detail::kDecrementPastZero);
  --count_;
  changed_.notify_all();
}

void ReferenceCounter::waitForZero() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ == 0; });
}

bool ReferenceCounter::waitForZeroFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (timeout <= std::chrono::milliseconds::zero()) return count_ == 0;
  return changed_.wait_until(lock, detail::saturating_deadline(timeout), [this] { return count_ == 0; });
}

}  // namespace utils::threading
