#pragma once
// The bodies shared by every code-converter family (utils::string and qorv::filesystem): the
// platform's conversion calls as the converters make them, with the platform's error reporting.
// Each function reports a failure (and, where the platform does, a success) through
// `set_last_error`, which the family passes in; nothing here throws.

#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>

namespace utils::string::unicode {

// Length marker: the text runs up to and including its terminating NUL.
inline constexpr std::size_t kWholeString = static_cast<std::size_t>(-1);

using LastErrorSetter = void (*)(std::uint32_t) noexcept;

// Narrow text of `length` bytes in `code_page` to wide text, strictly (malformed input fails).
// A null text fails with ERROR_INVALID_PARAMETER; a zero length gives "" with last error 0. A
// terminating NUL (the marker, or a last byte of 0) is not kept in the result. Failures give "".
std::wstring convert_from_bytes(int code_page, const char* text, std::size_t length, LastErrorSetter set_last_error);

// Wide text of `length` characters to narrow text in `code_page` with the family's `flags`
// (kWcErrInvalidChars makes malformed input fail). Same rules as convert_from_bytes.
std::string convert_to_bytes(int code_page, std::uint32_t flags, const wchar_t* text, std::size_t length,
                             LastErrorSetter set_last_error);

// The standard facet members: the whole range in one step. A missing pointer reports
// ERROR_INVALID_ADDRESS, a reversed range ERROR_INVALID_PARAMETER; output that does not fit gives
// `partial` with nothing consumed.
std::codecvt_base::result convert_in(int code_page, const char* from, const char* from_end, const char*& from_next,
                                     wchar_t* to, wchar_t* to_end, wchar_t*& to_next,
                                     LastErrorSetter set_last_error);
std::codecvt_base::result convert_out(int code_page, std::uint32_t flags, const wchar_t* from, const wchar_t* from_end,
                                      const wchar_t*& from_next, char* to, char* to_end, char*& to_next,
                                      LastErrorSetter set_last_error);
// Bytes at the front of [from, from_end) that make up at most `max` whole characters.
int convert_length(int code_page, const char* from, const char* from_end, std::size_t max,
                   LastErrorSetter set_last_error);

}  // namespace utils::string::unicode
