#pragma once
// Counts work in flight so that an owner can wait for it before it is torn down.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "utils/object_oriented/non_copyable.h"

namespace utils::threading {

// Thread-safe counter starting at 0. Every change wakes all waiters. qorv::util::reference_counter
// counts through the same body (reference_counter.cpp).
class ReferenceCounter : public object_oriented::NonCopyable {
 public:
  ReferenceCounter() = default;
  virtual ~ReferenceCounter() = default;

  void increment();
  // Throws std::out_of_range("Attempt to decrement past zero.") at 0; the count stays 0.
  void decrement();
  // Blocks until the count is 0.
  void waitForZero();
  // Blocks until the count is 0 or `timeout` has passed; true when the count is 0 on return.
  // A zero or negative timeout only tests the count.
  bool waitForZeroFor(std::chrono::milliseconds timeout);

 private:
  std::int32_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace utils::threading
