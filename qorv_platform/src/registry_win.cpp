// The platform library's readers of one registry value named by a text path.
#include "qorv_platform/registry_readers_win.h"

#include <windows.h>

#include <optional>

#include "qorv_util/registry_win.h"
#include "utils/string/string_utils.h"

namespace qorv::platform {
namespace {

constexpr const char* kInvalidPath = "Invalid registry path";
constexpr const char* kOpenFailed = "Failed to open registry key";
constexpr const char* kQueryFailed = "Failed to retrieve registry value";

}  // namespace

HKEY getRegistryRoot(const std::string& path, std::wstring* sub_key) {
  // Here the root must be followed by a backslash: a bare root name names nothing.
  if (path.find('\\') == std::string::npos) return nullptr;
  std::string narrow;
  HKEY root = util::registry::get_root_key(path, &narrow);
  if (root != nullptr && sub_key != nullptr) *sub_key = utils::string::to_wstring(narrow);
  return root;
}

namespace {

// Reads `value` with `read` (one of util's readers) from the key the path names.
template <class Value, class Read>
std::optional<Error> read_value(const std::string& path, const std::wstring& value_name, std::uint32_t extra_access,
                                Read read, Value& value) {
  std::wstring sub_key;
  HKEY root = getRegistryRoot(path, &sub_key);
  if (root == nullptr) return Error(kInvalidPath, 0);
  const util::registry::read_result result = read(root, sub_key, value_name, extra_access, value);
  if (result.status != ERROR_SUCCESS) return Error(result.opened ? kQueryFailed : kOpenFailed, result.status);
  return std::nullopt;
}

}  // namespace

Expected<std::uint32_t> getRegistryDword(const std::string& path, const std::wstring& value_name,
                                         std::uint32_t extra_access) {
  std::uint32_t value = 0;
  if (auto error = read_value(path, value_name, extra_access, util::registry::read_dword_value, value)) return *error;
  return value;
}

Expected<std::string> getRegistryString(const std::string& path, const std::wstring& value_name,
                                        std::uint32_t extra_access) {
  std::wstring value;
  if (auto error = read_value(path, value_name, extra_access, util::registry::read_string_value, value)) return *error;
  return utils::string::to_utf8(value);
}

}  // namespace qorv::platform
