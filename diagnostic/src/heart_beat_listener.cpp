#include "diagnostic/heart_beat_listener.h"

#include "diagnostic/heart_beat_listener_impl.h"
#include "utils/log.h"

namespace qorv::diagnostic {

heart_beat_listener::heart_beat_listener() : impl_(std::make_unique<heart_beat_listener_impl>()) {}
heart_beat_listener::~heart_beat_listener() = default;

void set_heart_beat_endpoints_callback(heart_beat_endpoints_callback callback) {
  auto* listener = heart_beat_listener::instance();
  if (listener == nullptr) {
    QORV_LOG_ERROR("set_heart_beat_endpoints_callback: heart beat listener is not created\n");
    return;
  }
  listener->impl().set_endpoints_callback(std::move(callback));
}

void clear_heart_beat_endpoints_callback(bool stop) {
  auto* listener = heart_beat_listener::instance();
  if (listener == nullptr) {
    QORV_LOG_ERROR("clear_heart_beat_endpoints_list_callback: heart beat listener is not created\n");
    return;
  }
  listener->impl().clear_endpoints_callback(stop);
}

}  // namespace qorv::diagnostic
