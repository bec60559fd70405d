// The registry markers of packages that need a reboot, and when they clear.
#include "updates/reboot_markers.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <string>

#include "qorv_platform/registry_readers_win.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/string/string_utils.h"
#include "qorv_util/registry_win.h"

namespace qorv::updates::reboot_markers {

const char* const KEY_PATH = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\ZOLT";
const char* const REBOOT_VALUE = "Reboot";
const char* const LAST_REBOOT_TIME_VALUE = "last_reboot_time";

namespace {
// A marker written during this boot may carry a boot time computed a few seconds off.
constexpr std::int64_t BOOT_TIME_TOLERANCE_SECONDS = 5;
}  // namespace

std::int64_t boot_time_seconds() {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  return now - static_cast<std::int64_t>(GetTickCount64() / 1000);
}

bool clear_if_rebooted() {
  std::uint32_t last_reboot_time = 0;
  if (!util::registry::get_registry_dword(KEY_PATH, LAST_REBOOT_TIME_VALUE, last_reboot_time)) return false;
  if (boot_time_seconds() - static_cast<std::int64_t>(last_reboot_time) <= BOOT_TIME_TOLERANCE_SECONDS) return false;
  util::registry::delete_registry_value(KEY_PATH, REBOOT_VALUE);
  util::registry::delete_registry_value(KEY_PATH, LAST_REBOOT_TIME_VALUE);
  return true;
}

bool is_reboot_needed_for(const qorv::protocol::updates::PackageNameList& asked) {
  // Of any length: a list of a few names outgrows a path-sized buffer.
  const auto read = qorv::platform::getRegistryString(KEY_PATH, utils::string::to_wstring(REBOOT_VALUE));
  const std::string stored_text = read ? read.value() : std::string();
  // Read as JSON first, and nothing looser: the converter alone would also take a trailing comma or
  // a raw control character after a backslash, and would keep both lists of a repeated member.
  const auto document = nlohmann::json::parse(stored_text, nullptr, false);
  qorv::protocol::updates::PackageNameList stored;
  if (document.is_discarded() || !util::protobuf::proto_from_json_string(document.dump(), stored, false, false))
    return false;
  for (const auto& name : asked.names()) {
    for (const auto& recorded : stored.names()) {
      if (name == recorded) return true;
    }
  }
  return false;
}

}  // namespace qorv::updates::reboot_markers
