#pragma once
#include <string_view>

namespace qorv::winapi::detail {

// * and ? as the platform matches them in file names, without regard to case ("*.*" is all).
bool wildcard_match(std::wstring_view pattern, std::wstring_view name);

}  // namespace qorv::winapi::detail
