#pragma once
// Counts work in flight; owners wait for zero before they are torn down.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "utils/object_oriented/util_non_copyable.h"

namespace qorv::util {

class reference_holder;

// Thread-safe counter starting at 0. Every change wakes all waiters. Counts through the same body
// as utils::threading::ReferenceCounter; a type of its own with this family's names.
class reference_counter : public non_copyable {
 public:
  reference_counter() = default;
  virtual ~reference_counter() = default;

  void increment();
  // Throws std::out_of_range("Attempt to decrement past zero.") at 0; the count stays 0.
  void decrement();
  // Blocks until the count is 0.
  void wait_for_zero();
  // A holder of one count for as long as any copy of the pointer lives (one allocation).
  std::shared_ptr<reference_holder> make_reference_holder();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int32_t count_ = 0;
};

// Holds one count of a counter from construction to destruction. The counter must outlive it.
class reference_holder : public non_copyable {
 public:
  explicit reference_holder(reference_counter& counter) : counter_(&counter) { counter_->increment(); }
  virtual ~reference_holder() { counter_->decrement(); }

 private:
  reference_counter* counter_;  // not owned
};

}  // namespace qorv::util
