#include "qorv_platform/registry_win.h"

#include <windows.h>

#include "util/registry_win.h"
#include "utils/string/string_utils.h"

namespace qorv::platform {
namespace {

constexpr const char* kInvalidPath = "Invalid registry path";
constexpr const char* kOpenFailed = "Failed to open registry key";
constexpr const char* kQueryFailed = "Failed to retrieve registry value";

Error error_of(const util::registry::read_result& result) {
  return Error(result.opened ? kQueryFailed : kOpenFailed, result.status);
}

}  // namespace

HKEY getRegistryRoot(const std::string& path, std::wstring* sub_key) {
  // Here the root must be followed by a backslash: a bare root name names nothing.
  if (path.find('\\') == std::string::npos) return nullptr;
  std::string narrow;
  HKEY root = util::registry::get_root_key(path, &narrow);
  if (root != nullptr && sub_key != nullptr) *sub_key = utils::string::to_wstring(narrow);
  return root;
}

Expected<std::uint32_t> getRegistryDword(const std::string& path, const std::wstring& value_name,
                                         std::uint32_t extra_access) {
  std::wstring sub_key;
  HKEY root = getRegistryRoot(path, &sub_key);
  if (root == nullptr) return Error(kInvalidPath, 0);
  std::uint32_t value = 0;
  const auto result = util::registry::read_dword_value(root, sub_key, value_name, extra_access, value);
  if (result.status != ERROR_SUCCESS) return error_of(result);
  return value;
}

Expected<std::string> getRegistryString(const std::string& path, const std::wstring& value_name,
                                        std::uint32_t extra_access) {
  std::wstring sub_key;
  HKEY root = getRegistryRoot(path, &sub_key);
  if (root == nullptr) return Error(kInvalidPath, 0);
  std::wstring value;
  const auto result = util::registry::read_string_value(root, sub_key, value_name, extra_access, value);
  if (result.status != ERROR_SUCCESS) return error_of(result);
  return utils::string::to_utf8(value);
}

}  // namespace qorv::platform
