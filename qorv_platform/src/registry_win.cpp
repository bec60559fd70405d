#include "qorv_platform/registry_win.h"

#include <windows.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/string/string_utils.h"

namespace qorv::platform {
namespace {

constexpr const char* kInvalidPath = "Invalid registry path";
constexpr const char* kOpenFailed = "Failed to open registry key";
constexpr const char* kQueryFailed = "Failed to retrieve registry value";

class KeyHolder {
 public:
  ~KeyHolder() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  PHKEY out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Opens the path's key for reading; the error of a path without a root or a key that does not open.
std::optional<Error> open_key(const std::string& path, std::uint32_t extra_access, KeyHolder& key);

}  // namespace

HKEY getRegistryRoot(const std::string& path, std::wstring* sub_key) {
  static const std::array<std::pair<std::string_view, HKEY>, 4> roots{{{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                                                       {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                                                       {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                                                                       {"HKEY_USERS", HKEY_USERS}}};
  // The root is the first element only, and it must be followed by a backslash.
  const auto slash = path.find('\\');
  if (slash == std::string::npos) return nullptr;
  const std::string_view first = std::string_view(path).substr(0, slash);
  for (const auto& [name, key] : roots) {
    if (first != name) continue;
    if (sub_key != nullptr) *sub_key = utils::string::to_wstring(path.substr(slash + 1));
    return key;
  }
  return nullptr;
}

namespace {
std::optional<Error> open_key(const std::string& path, std::uint32_t extra_access, KeyHolder& key) {
  std::wstring sub_key;
  HKEY root = getRegistryRoot(path, &sub_key);
  if (root == nullptr) return Error(kInvalidPath, 0);
  const LSTATUS rc = RegOpenKeyExW(root, sub_key.c_str(), 0, KEY_READ | extra_access, key.out());
  if (rc != ERROR_SUCCESS) return Error(kOpenFailed, rc);
  return std::nullopt;
}
}  // namespace

Expected<std::uint32_t> getRegistryDword(const std::string& path, const std::wstring& value_name,
                                         std::uint32_t extra_access) {
  KeyHolder key;
  if (auto error = open_key(path, extra_access, key)) return *error;
  // Only a stored REG_DWORD is a number: an empty string must not read as 0.
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LSTATUS rc = RegGetValueW(key.get(), nullptr, value_name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (rc != ERROR_SUCCESS) return Error(kQueryFailed, rc);
  return value;
}

Expected<std::string> getRegistryString(const std::string& path, const std::wstring& value_name,
                                        std::uint32_t extra_access) {
  KeyHolder key;
  if (auto error = open_key(path, extra_access, key)) return *error;
  std::vector<WCHAR> buffer(260, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  LSTATUS rc = RegGetValueW(key.get(), nullptr, value_name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
  if (rc == ERROR_MORE_DATA) {
    buffer.assign(size / sizeof(WCHAR) + 1, L'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    rc = RegGetValueW(key.get(), nullptr, value_name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
  }
  if (rc != ERROR_SUCCESS) return Error(kQueryFailed, rc);
  std::size_t chars = size / sizeof(WCHAR);
  if (chars > 0 && buffer[chars - 1] == L'\0') --chars;  // the terminator, not the text
  return utils::string::to_utf8(std::wstring(buffer.data(), chars));
}

}  // namespace qorv::platform
