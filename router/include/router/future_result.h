#pragma once
// What a sender gets back for a posted message.

#include <cstdint>
#include <memory>

#include "router/request.h"

namespace qorv::router {

// Becomes ready once a request for the posted message has completed. Held through std::shared_ptr;
// requests refer to it weakly, so a dropped future simply goes away. Any thread may wait.
class future_result {
 public:
  virtual ~future_result() = default;
  // Blocks without a time limit until ready; use wait_for where a handler may never answer.
  virtual request_ptr get() = 0;
  // Waits up to `milliseconds` (<= 0: no wait); true when ready.
  virtual bool wait_for(int64_t milliseconds) = 0;
  virtual bool is_ready() = 0;
};

using future_result_ptr = std::shared_ptr<future_result>;

}  // namespace qorv::router
