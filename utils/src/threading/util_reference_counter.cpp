/*
 * Counts up and down under one mutex and lets threads block until the count is zero. Each change
 * wakes all waiters to test the count again; a decrement at zero throws and changes nothing.
 */
#include <stdexcept>

#include "threading/counter_wait.h"
#include "util/reference_counter.h"

namespace qorv::util {

void reference_counter::increment() {
  std::lock_guard lock(mutex_);
  ++count_;
  changed_.notify_all();
}

void reference_counter::decrement() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) throw std::out_of_range(::utils::threading::detail::kDecrementPastZero);
  --count_;
  changed_.notify_all();
}

void reference_counter::wait_for_zero() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ == 0; });
}

std::shared_ptr<reference_holder> reference_counter::make_reference_holder() {
  return std::make_shared<reference_holder>(*this);
}

}  // namespace qorv::util
