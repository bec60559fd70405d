#pragma once
// Case-insensitive name look-up inside one folder without reading the folder per name.

#include <string>

namespace qorv::winapi::detail {

// The entry of `folder` whose name equals `name` case-insensitively (as `iequals`), or empty. When
// several spellings exist, one of them. `opened` (when given) tells whether `folder` was there.
std::string find_case_insensitive(const std::string& folder, const std::wstring& name, bool* opened = nullptr);

}  // namespace qorv::winapi::detail
