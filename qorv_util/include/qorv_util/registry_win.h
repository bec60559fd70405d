#pragma once
// Registry values named by one text path: a root name ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER",
// "HKEY_CLASSES_ROOT", "HKEY_USERS") as the path's first element, then the subkey after the first
// backslash. Text is UTF-8 at this boundary; a subkey, value name or string that is not valid
// UTF-8 fails the call and nothing is read or written. Nothing keeps state: each call opens the key, works
// and closes it again. Any thread.
//
//   registry::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Version", "1.2", true);
//   std::string v = registry::get_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Version");

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <winreg.h>

namespace qorv::util::registry {

// The root key named by the path's first element, or null when that element is no root name.
// `sub_key` receives the text after the first backslash; it is left untouched when the path has
// no root or no backslash (a bare root name stands for the root key itself).
HKEY get_root_key(const std::string& path, std::string* sub_key = nullptr);

// Creates `path`\`name` with every missing key on the way. False (and a log line) on failure or
// when the path names no root.
bool create_registry_key(const std::string& path, const std::string& name);

// Reads a 32-bit value stored as REG_DWORD (any other type fails). `extra_access` is added to KEY_READ
// (KEY_WOW64_32KEY for the 32-bit view). False, `value` untouched, on any failure.
bool get_registry_dword(const std::string& path, const std::string& value_name, std::uint32_t& value,
                        std::uint32_t extra_access = 0);

// Reads a string of at most 259 characters; the empty string on any failure (longer text too).
std::string get_registry_string(const std::string& path, const std::string& value_name,
                                std::uint32_t extra_access = 0);

// The writers answer whether the value was written / deleted. With `create`, a missing key is
// created with its whole chain first.
bool delete_registry_value(const std::string& path, const std::string& value_name);
bool set_registry_dword(const std::string& path, const std::string& value_name, std::uint32_t value, bool create);
bool set_registry_string(const std::string& path, const std::string& value_name, const std::string& value,
                         bool create);

// One change of set_registry_values: the value `name` of the key `path` set to the string `text` or
// the REG_DWORD `number`, or deleted when it has neither.
struct value_change {
  std::string path;
  std::string name;
  std::optional<std::string> text;
  std::optional<std::uint32_t> number;
  bool create = false;  // a missing key is made with its whole chain; else it fails the set
  bool operator==(const value_change&) const = default;
};

// Makes every change in one registry transaction (winapi/transactions.h): all of them, or none when
// any cannot be made (a missing key, text that is not UTF-8, a full disk), logged. Deleting a value
// of a key that is not there changes nothing and fails nothing. True when every change was made
// (also when there were none).
bool set_registry_values(const std::vector<value_change>& changes);

// The readers behind both registry families (these functions and qorv_platform/registry_readers_win.h):
// root\`sub_key` is opened with KEY_READ | `extra_access` and the value read. `opened` says whether
// the key opened; `status` is that of the open or, once open, of the read. The value is written
// only on success.
struct read_result {
  bool opened = false;
  LSTATUS status = ERROR_SUCCESS;
};
// A REG_DWORD only: a string or binary value of another writer is no number.
read_result read_dword_value(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                             std::uint32_t extra_access, std::uint32_t& value);
// A REG_SZ of any length, without its terminator.
read_result read_string_value(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                              std::uint32_t extra_access, std::wstring& value);

}  // namespace qorv::util::registry
