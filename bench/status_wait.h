#pragma once
// What the in-process road benchmarks wait on: the pipeline's statuses as they come.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common_protocol/updates.pb.h"

namespace qorv::bench {

// Every status announced; `wait` ends at `state` or at the first error, true only for `state`.
class StatusWait {
 public:
  using Status = qorv::protocol::updates::Status;

  void add(const Status& s) {
    std::lock_guard lock(mutex_);
    seen_.push_back(s.state());
    changed_.notify_all();
  }
  bool wait(int state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] {
      for (int s : seen_)
        if (s == state || s == Status::UPDATER_ERROR) return true;
      return false;
    }) && std::find(seen_.begin(), seen_.end(), state) != seen_.end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> seen_;
};

}  // namespace qorv::bench
