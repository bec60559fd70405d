// The heart-beat listener's implementation: it keeps the endpoints' callback.
#include "diagnostic/heart_beat_listener_impl.h"

#include "utils/log.h"

namespace qorv::diagnostic {

void heart_beat_listener_impl::set_endpoints_callback(heart_beat_endpoints_callback callback) {
  std::lock_guard lock(mutex_);
  if (!callback) {
    QORV_LOG_ERROR("An invalid endpoints callback has been provided\n");
    return;
  }
  callback_ = std::move(callback);
  callback_active_ = true;
}

void heart_beat_listener_impl::clear_endpoints_callback(bool stop) {
  std::lock_guard lock(mutex_);
  callback_ = nullptr;
  callback_active_ = !stop;
}

bool heart_beat_listener_impl::has_callback() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(callback_);
}

std::vector<heart_beat_source_entry> heart_beat_listener_impl::list_endpoints() {
  heart_beat_endpoints_callback callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  // Called without the mutex: the router's callback takes the router's endpoint-list lock.
  return callback ? callback() : std::vector<heart_beat_source_entry>{};
}

}  // namespace qorv::diagnostic
