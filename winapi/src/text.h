#pragma once
// Text conversions inside the stand-in: wide strings (UTF-32 here) to UTF-8 for Linux calls, and
// UTF-16LE for the registry's stored data. Lenient: invalid input becomes U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace qorv::winapi::detail {

std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);

// UTF-16LE bytes of `text`, without terminator.
std::string to_utf16le(std::wstring_view text);
// Decodes UTF-16LE bytes; an odd trailing byte is dropped.
std::wstring from_utf16le(std::string_view bytes);

// Upper-case form used for case-insensitive names, independent of the process locale.
wchar_t upcase(wchar_t c);
std::wstring upcase(std::wstring_view text);
bool iequals(std::wstring_view a, std::wstring_view b);

}  // namespace qorv::winapi::detail
