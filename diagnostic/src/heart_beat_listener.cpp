// The process-wide collector of heart beats.
#include "diagnostic/heart_beat_listener.h"

#include "diagnostic/heart_beat_listener_impl.h"
#include "qorv_util/paths.h"
#include "utils/log.h"

namespace qorv::diagnostic {

const char* const component_prefix = "quorvex.ambitplus.component_";
const wchar_t* const hidden_window_class = L"VazuDuderUzaz_Hidden_Window_Class";

// The folder and executable names are read once, inside the static's initialiser: concurrent first
// callers wait for that one run, and a later change of the install folder does not reach the
// table.
const std::map<int, std::string>& component_executables() {
  static const std::map<int, std::string> table = [] {
    const std::string folder = paths::get_install_folder() + "\\";
    return std::map<int, std::string>{{0, folder + paths::get_agent_exe_name()},
                                      {1, folder + paths::get_updater_exe_name()},
                                      {2, folder + paths::get_appbroker_exe_name()}};
  }();
  return table;
}

const std::map<int, int>& component_numbers() {
  static const std::map<int, int> table{{0, 2}, {1, 2}, {2, 0}};
  return table;
}

heart_beat_listener::heart_beat_listener() : impl_(std::make_unique<heart_beat_listener_impl>()) {}
// Defined here, where heart_beat_listener_impl is complete; the header only forward-declares it,
// and unique_ptr cannot delete an incomplete type.
heart_beat_listener::~heart_beat_listener() = default;

void set_heart_beat_endpoints_callback(heart_beat_endpoints_callback callback) {
  auto* listener = heart_beat_listener::instance();
  if (listener == nullptr) {
    QORV_LOG_ERROR("set_heart_beat_endpoints_callback: heart beat listener is not created\n");
    return;
  }
  listener->impl().set_endpoints_callback(std::move(callback));
}

// With stop false the flag ends up true although no callback is held, so callback_active() does
// not tell whether list_endpoints() has something to call; has_callback() does.
void clear_heart_beat_endpoints_callback(bool stop) {
  auto* listener = heart_beat_listener::instance();
  if (listener == nullptr) {
    QORV_LOG_ERROR("clear_heart_beat_endpoints_list_callback: heart beat listener is not created\n");
    return;
  }
  listener->impl().clear_endpoints_callback(stop);
}

}  // namespace qorv::diagnostic
