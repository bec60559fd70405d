#pragma once
// Case-insensitive name look-up inside one folder without reading the folder per name.

#include <string>

namespace qorv::winapi::detail {

// The entry of `folder` whose name equals `name` case-insensitively (as `iequals`), or empty. When
// several spellings exist, one of them. `opened` (when given) tells whether `folder` was there.
std::string find_case_insensitive(const std::string& folder, const std::wstring& name, bool* opened = nullptr);
// The same in the folder opened as `folder_fd` (an O_PATH descriptor will do); `exact` is the
// answer whenever an entry of exactly that spelling is there.
std::string find_case_insensitive_at(int folder_fd, const std::wstring& name, const std::string& exact);

}  // namespace qorv::winapi::detail
