#pragma once
// Environment helpers shared by the environment calls and process creation.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorv::winapi::detail {

std::mutex& environment_mutex();
std::optional<std::wstring> environment_value(std::wstring_view name);
std::vector<std::pair<std::wstring, std::wstring>> environment_entries();
// A block of "NAME=value\0" entries closed by one more NUL (two NULs when empty).
std::wstring make_environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& entries);
// The entries of a block as UTF-8 "NAME=value" strings.
std::vector<std::string> parse_environment_block(const wchar_t* block);

}  // namespace qorv::winapi::detail
