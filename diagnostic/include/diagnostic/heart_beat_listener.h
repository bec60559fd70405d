#pragma once
// The process-wide collector of heart beats. Nothing in the plug-in utility creates it; the free
// functions then only log.

#include <map>
#include <memory>
#include <string>

#include "diagnostic/heart_beat_source.h"
#include "utils/object_oriented/util_singleton.h"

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

// The suite's components as the collector names them; nothing in this program reads them.
extern const char* const component_prefix;        // "quorvex.ambitplus.component_"
extern const wchar_t* const hidden_window_class;  // L"VazuDuderUzaz_Hidden_Window_Class"
// Component number (0 the agent, 1 the updater, 2 the application broker) to the path of its
// executable in the installation folder; built on first use.
const std::map<int, std::string>& component_executables();
// Component number to its small integer: 0 and 1 to 2, 2 to 0.
const std::map<int, int>& component_numbers();

// Installs the callback that lists the current endpoints; logs an error without a listener.
void set_heart_beat_endpoints_callback(heart_beat_endpoints_callback callback);
// Drops the callback and sets the listener's enabled flag to !stop; logs an error without a listener.
void clear_heart_beat_endpoints_callback(bool stop);

}  // namespace qorv::diagnostic
