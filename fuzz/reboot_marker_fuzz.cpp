// The reboot markers another component leaves in the registry: "Reboot" (a package name list as
// JSON text) and "last_reboot_time" (a DWORD, or whatever else was stored there). Asking about a
// name answers true only when the text, read by an independent JSON parser, lists that very name;
// clearing deletes both values together or neither, and only for a stored REG_DWORD time.

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "updates/reboot_markers.h"
#include "qorv_util/registry_win.h"

namespace markers = qorv::updates::reboot_markers;

namespace {

// Whether the text, read as JSON and nothing looser, lists `name`. The protobuf JSON reader also
// takes a single value for a list.
bool listed(const std::string& text, const std::string& name) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("names")) return false;
  const auto& names = document["names"];
  if (names.is_string()) return names.get<std::string>() == name;
  if (!names.is_array()) return false;
  for (const auto& entry : names)
    if (entry.is_string() && entry.get<std::string>() == name) return true;
  return false;
}

bool has_value(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvex\\ZOLT", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const bool found = RegQueryValueExW(key, wide.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::own_machine_root();
  qorv::fuzz::InputCutter input(data, size);
  const std::uint8_t shape = input.byte();
  const std::string asked_name = input.piece();
  const std::string stamp = input.piece();
  const std::string text = input.rest();

  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvex\\ZOLT");
  HKEY key = nullptr;
  if (RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvex\\ZOLT", &key) != ERROR_SUCCESS) return 0;
  // The text as the recording component would store it (REG_SZ of its UTF-16 form), or raw bytes.
  const bool stored_as_text = qorv::util::registry::set_registry_string(markers::KEY_PATH, markers::REBOOT_VALUE, text, true);
  if (!stored_as_text)
    RegSetValueExW(key, L"Reboot", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text.data()),
                   static_cast<DWORD>(text.size()));
  // The time: a DWORD (old or from the future), or a value of another type and size.
  const DWORD type = (shape & 1) ? REG_DWORD : ((shape & 2) ? REG_SZ : REG_BINARY);
  std::string time_bytes = stamp;
  if (type == REG_DWORD) time_bytes.resize(4, '\0');
  RegSetValueExW(key, L"last_reboot_time", 0, type, reinterpret_cast<const BYTE*>(time_bytes.data()),
                 static_cast<DWORD>(time_bytes.size()));
  RegCloseKey(key);

  qorv::protocol::updates::PackageNameList asked;
  asked.add_names(asked_name);
  if (markers::is_reboot_needed_for(asked)) QORV_FUZZ_CHECK(stored_as_text && listed(text, asked_name));

  const bool cleared = markers::clear_if_rebooted();
  QORV_FUZZ_CHECK(has_value("Reboot") != cleared);
  QORV_FUZZ_CHECK(has_value("last_reboot_time") != cleared);
  if (cleared) QORV_FUZZ_CHECK(type == REG_DWORD);
  return 0;
}
