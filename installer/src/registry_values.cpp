// Registry values set only where they would change.
#include "registry_values.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "qorv_util/registry_win.h"
#include "utils/string/string_utils.h"

namespace qorv::installer::detail {

namespace {

// Whether the value `name` of `key` is of `type` and holds exactly `size` bytes at `data`.
bool holds(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
  std::string sub_key;
  const HKEY root = util::registry::get_root_key(key, &sub_key);
  const std::wstring wide_key = utils::string::to_wstring(sub_key);
  const std::wstring wide_name = utils::string::to_wstring(name);
  if (root == nullptr || (wide_key.empty() && !sub_key.empty()) || (wide_name.empty() && !name.empty())) return false;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, wide_key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return false;
  // One byte more than expected: a longer value does not fit and reads as a difference.
  std::vector<BYTE> held(static_cast<std::size_t>(size) + 1);
  DWORD held_type = REG_NONE;
  DWORD held_size = static_cast<DWORD>(held.size());
  const LSTATUS rc = RegQueryValueExW(opened, wide_name.c_str(), nullptr, &held_type, held.data(), &held_size);
  RegCloseKey(opened);
  return rc == ERROR_SUCCESS && held_type == type && held_size == size && std::memcmp(held.data(), data, size) == 0;
}

}  // namespace

bool set_string_unless_held(const std::string& key, const std::string& name, const std::string& value, bool create) {
  const std::wstring text = utils::string::to_wstring(value);
  // Text that is not UTF-8 is left to the write, which refuses it with its own line.
  if (!text.empty() || value.empty()) {
    if (holds(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)))) return true;
  }
  return util::registry::set_registry_string(key, name, value, create);
}

bool set_dword_unless_held(const std::string& key, const std::string& name, std::uint32_t value, bool create) {
  const DWORD data = value;
  if (holds(key, name, REG_DWORD, &data, sizeof(data))) return true;
  return util::registry::set_registry_dword(key, name, value, create);
}

bool set_values_unless_held(const value_changes& changes) {
  value_changes differing;
  for (const auto& change : changes) {
    if (change.text) {
      const std::wstring text = utils::string::to_wstring(*change.text);
      // Text that is not UTF-8 is left to the write, which refuses the whole set.
      if ((!text.empty() || change.text->empty()) &&
          holds(change.path, change.name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))))
        continue;
    } else if (change.number) {
      const DWORD data = *change.number;
      if (holds(change.path, change.name, REG_DWORD, &data, sizeof(data))) continue;
    }
    differing.push_back(change);
  }
  return util::registry::set_registry_values(differing);
}

}  // namespace qorv::installer::detail
