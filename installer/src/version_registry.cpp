// The registry values through which the main application and the device manager learn the
// installed version and folders, and the device manager's wake-up event.
#include <windows.h>

#include "installer/installer.h"
#include "installer/shell_entries.h"
#include "qorv_util/registry_win.h"
#include "registry_values.h"
#include "utils/log.h"

namespace qorv::installer {

namespace {

const char* const kBaseKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex";
const char* const kApplicationName = "VazuDuderUzaz";
const char* const kDeviceManagerName = "Hestrel";
const char* const kDeviceManagerEvent = "Global\\QDeviceManagerGlobal-{78DE2BD8-7691-4074-978A-C8833A1E668C}";

std::string key_of(const char* name) { return std::string(kBaseKey) + "\\" + name; }

}  // namespace

// Only builds the list; the caller writes or queues it. The list is empty while MainAppPath is
// missing or empty, otherwise it holds one Version value per key.
std::vector<util::registry::value_change> installer::_version_changes(const std::string& version) const {
  // One read decides for both keys: the device manager's entry is only meaningful once the
  // application's has been created.
  const bool created = !util::registry::get_registry_string(key_of(kApplicationName), "MainAppPath").empty();
  std::vector<util::registry::value_change> changes;
  for (const char* name : {kApplicationName, kDeviceManagerName}) {
    if (created) {
      changes.push_back({key_of(name), "Version", version, std::nullopt, true});
      QORV_LOG_INFO("Set App Version for %s: %s\n", name, version.c_str());
    } else {
      QORV_LOG_ERROR("Registry entry not created for %s\n", name);
    }
  }
  return changes;
}

bool installer::_set_version_registry(const std::string& version) { return _register(_version_changes(version)); }

// During a hold, true means queued, not written. The lock is released before the direct write, so
// it guards only the queue.
bool installer::_register(const std::vector<util::registry::value_change>& changes) {
  {
    std::lock_guard<std::mutex> guard(registration_lock_);
    // Tests for the list's presence, not its content: a hold with nothing queued yet still queues.
    if (held_registration_) {
      held_registration_->insert(held_registration_->end(), changes.begin(), changes.end());
      return true;
    }
  }
  return detail::set_values_unless_held(changes);
}

// Calling this during a hold starts an empty list, and what was queued before is lost.
void installer::hold_registration() {
  std::lock_guard<std::mutex> guard(registration_lock_);
  held_registration_.emplace();
}

// Discards the queued changes unwritten; later calls to _register write directly again.
void installer::drop_registration() {
  std::lock_guard<std::mutex> guard(registration_lock_);
  held_registration_.reset();
}

// Ends the hold and writes the queued changes, the versions and DisplayVersion in one call.
bool installer::register_installed_version() {
  const std::string version = _current_version();
  const std::string guid = installation().product().guid();
  QORV_LOG_INFO("Registering the installed build's version %s\n", version.c_str());
  std::vector<util::registry::value_change> changes;
  {
    std::lock_guard<std::mutex> guard(registration_lock_);
    if (held_registration_) changes = std::move(*held_registration_);
    // Moving the list out leaves the optional engaged; without the reset, later changes would go
    // on being queued.
    held_registration_.reset();
  }
  const std::vector<util::registry::value_change> versions = _version_changes(version);
  changes.insert(changes.end(), versions.begin(), versions.end());
  // An empty guid counts as success. One such as "a\b" makes the result false, yet the other
  // changes are still written.
  const bool entry = guid.empty() || detail::add_display_version_change(guid, version, changes);
  if (!entry) QORV_LOG_ERROR("The uninstall entry of %s is no key name: not set to version %s\n", guid.c_str(), version.c_str());
  const bool written = detail::set_values_unless_held(changes);
  if (!written) QORV_LOG_ERROR("The installed build's version %s could not be registered\n", version.c_str());
  return written && entry;
}

// Writes directly even during a hold, because _version_changes reads MainAppPath from the registry
// and would not see a queued value.
bool installer::_set_excluded_devices_path(const std::string& excluded_path, const std::string& main_app_path) {
  // One transaction for both keys: MainAppPath decides whether a version is registered at all.
  std::vector<util::registry::value_change> changes;
  for (const char* name : {kApplicationName, kDeviceManagerName}) {
    changes.push_back({key_of(name), "AmbitExcludedDevicesPath", excluded_path, std::nullopt, true});
    changes.push_back({key_of(name), "MainAppPath", main_app_path, std::nullopt, true});
    changes.push_back({key_of(name), "AppName", "VazuDuderUzaz.exe", std::nullopt, true});
  }
  detail::set_values_unless_held(changes);
  // Opened, not created: if the event does not exist, nobody is signalled. This follows the write
  // so that a woken process does not read too early.
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kDeviceManagerEvent);
  if (event != nullptr) {
    SetEvent(event);
    CloseHandle(event);
  }
  return true;
}

}  // namespace qorv::installer
