// Both counter families, utils::threading::ReferenceCounter and qorv::util::reference_counter,
// count through the one body below. Each family keeps its own fields in its own order and hands
// them in; the members are one call each.

#include "utils/threading/reference_counter.h"

#include <stdexcept>

#include "threading/counter_wait.h"
#include "utils/threading/util_reference_counter.h"

namespace utils::threading::detail {
namespace {

// A counter's fields; the count is read and written only under the mutex.
struct counter_fields {
  std::int32_t& count;
  std::mutex& mutex;
  std::condition_variable& changed;
};

// Every change wakes all waiters; each re-tests the count.
void increment(const counter_fields& c) {
  std::lock_guard lock(c.mutex);
  ++c.count;
  c.changed.notify_all();
}

// At zero: throws, the count stays 0 and no waiter is woken.
void decrement(const counter_fields& c) {
  std::lock_guard lock(c.mutex);
  if (c.count == 0) throw std::out_of_range("Attempt to decrement past zero.");
  --c.count;
  c.changed.notify_all();
}

void wait_for_zero(const counter_fields& c) {
  std::unique_lock lock(c.mutex);
  c.changed.wait(lock, [&c] { return c.count == 0; });
}

bool wait_for_zero_for(const counter_fields& c, std::chrono::milliseconds timeout) {
  std::unique_lock lock(c.mutex);
  if (timeout <= std::chrono::milliseconds::zero()) return c.count == 0;
  return c.changed.wait_until(lock, saturating_deadline(timeout), [&c] { return c.count == 0; });
}

}  // namespace
}  // namespace utils::threading::detail

namespace utils::threading {

void ReferenceCounter::increment() { detail::increment({count_, mutex_, changed_}); }
void ReferenceCounter::decrement() { detail::decrement({count_, mutex_, changed_}); }
void ReferenceCounter::waitForZero() { detail::wait_for_zero({count_, mutex_, changed_}); }
bool ReferenceCounter::waitForZeroFor(std::chrono::milliseconds timeout) {
  return detail::wait_for_zero_for({count_, mutex_, changed_}, timeout);
}

}  // namespace utils::threading

namespace qorv::util {

void reference_counter::increment() { ::utils::threading::detail::increment({count_, mutex_, changed_}); }
void reference_counter::decrement() { ::utils::threading::detail::decrement({count_, mutex_, changed_}); }
void reference_counter::wait_for_zero() { ::utils::threading::detail::wait_for_zero({count_, mutex_, changed_}); }

std::shared_ptr<reference_holder> reference_counter::make_reference_holder() {
  return std::make_shared<reference_holder>(*this);
}

}  // namespace qorv::util
