#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "concurrent/job.h"

namespace qorv::concurrent {

// A callable that is due at a monotonic time. A DpQueue never runs it as a job: when it is due,
// its name and function move into a new LambdaJob.
class DelayedJob final : public Job {
 public:
  DelayedJob(const std::string& name, int64_t due, std::function<void(bool)> function)
      : Job(name), due(due), function(std::move(function)) {}

  // Calls the function; an empty function throws std::bad_function_call.
  void execute(bool discarded) override { function(discarded); }

  int64_t due;  // steady clock, nanoseconds
  std::function<void(bool)> function;
};

}  // namespace qorv::concurrent
