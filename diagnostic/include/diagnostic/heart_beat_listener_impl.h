#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "diagnostic/heart_beat_source.h"

namespace qorv::diagnostic {

// Keeps the endpoints callback. The mutex serialises the operations; callback_active can be read
// without it.
class heart_beat_listener_impl {
 public:
  void set_endpoints_callback(heart_beat_endpoints_callback callback);
  void clear_endpoints_callback(bool stop);
  bool callback_active() const { return callback_active_.load(); }
  bool has_callback();
  // The endpoints as the callback lists them now; empty without a callback.
  std::vector<heart_beat_source_entry> list_endpoints();

 private:
  std::mutex mutex_;
  heart_beat_endpoints_callback callback_;
  std::atomic<bool> callback_active_{false};
};

}  // namespace qorv::diagnostic
