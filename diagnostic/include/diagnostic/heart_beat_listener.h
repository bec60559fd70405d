#pragma once
// The process-wide collector of heart beats. Nothing in the plug-in utility creates it; the free
// functions then only log.

#include <memory>

#include "diagnostic/heart_beat_source.h"
#include "util/singleton.h"

namespace qorv::diagnostic {

class heart_beat_listener_impl;

// Owns its implementation. Created and destroyed through qorv::util::singleton.
class heart_beat_listener : public util::singleton<heart_beat_listener> {
 public:
  heart_beat_listener();
  ~heart_beat_listener() override;
  heart_beat_listener_impl& impl() { return *impl_; }

 private:
  std::unique_ptr<heart_beat_listener_impl> impl_;
};

// Installs the callback that lists the current endpoints; logs an error without a listener.
void set_heart_beat_endpoints_callback(heart_beat_endpoints_callback callback);
// Drops the callback and sets the listener's enabled flag to !stop; logs an error without a listener.
void clear_heart_beat_endpoints_callback(bool stop);

}  // namespace qorv::diagnostic
