#pragma once
// Text conversion core shared by the utils::string and qorv::filesystem converter families, the
// thread names and the Windows stand-in. Wide text is std::wstring with 32-bit wchar_t holding
// Unicode scalar values (UTF-32); a surrogate code point or a value above U+10FFFF in a wide
// string is malformed. Explicit UTF-16LE encoding is here for the places that need UTF-16 bytes
// (registry data, digest inputs, file formats, the wire).
//
// All functions are thread-safe, allocate only their output and never throw except std::bad_alloc
// and std::length_error from growing the output.

#include <cstdint>
#include <string>
#include <string_view>

namespace utils::string::unicode {

// Code pages understood by the conversion functions. The ANSI and OEM code pages of this platform
// are UTF-8 (file names and the C runtime here are UTF-8).
inline constexpr unsigned kCodePageAcp = 0;
inline constexpr unsigned kCodePageOemcp = 1;
inline constexpr unsigned kCodePageWindows1252 = 1252;
inline constexpr unsigned kCodePageAscii = 20127;
inline constexpr unsigned kCodePageLatin1 = 28591;
inline constexpr unsigned kCodePageUtf8 = 65001;

// Conversion flags, with the platform's values.
inline constexpr std::uint32_t kMbErrInvalidChars = 0x8;     // narrow->wide: fail on malformed input
inline constexpr std::uint32_t kWcErrInvalidChars = 0x80;    // wide->UTF-8: fail on malformed input
inline constexpr std::uint32_t kWcNoBestFitChars = 0x400;    // wide->code page: no look-alike mapping

// Error numbers, with the platform's values.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidAddress = 487;
inline constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;
inline constexpr std::uint32_t kErrorUnidentifiedError = 1287;

// True when the code page is one of the above.
bool is_supported_code_page(unsigned code_page) noexcept;

// Narrow text in `code_page` to wide text, appended to `out`. With kMbErrInvalidChars malformed
// input fails with kErrorNoUnicodeTranslation (out is then unspecified); without it every
// malformed sequence becomes U+FFFD. An unknown code page fails with kErrorInvalidParameter.
// Returns kErrorSuccess or the error number.
std::uint32_t multibyte_to_wide(unsigned code_page, std::uint32_t flags, std::string_view in, std::wstring& out);

// Wide text to narrow text in `code_page`, appended to `out`. For UTF-8 with kWcErrInvalidChars
// malformed input fails with kErrorNoUnicodeTranslation; without it a malformed value becomes
// U+FFFD. For single-byte code pages a character without a mapping becomes '?'.
std::uint32_t wide_to_multibyte(unsigned code_page, std::uint32_t flags, std::wstring_view in, std::string& out);

// Strict UTF-8 <-> wide. Overlong forms, encoded surrogates, truncated sequences and values above
// U+10FFFF fail. `out` is replaced; on failure it is empty.
bool utf8_to_wide(std::string_view in, std::wstring& out);
bool wide_to_utf8(std::wstring_view in, std::string& out);

// Bytes of the first character of `in` when it is well-formed in `code_page`; 0 when `in` is
// empty, starts with a malformed or truncated sequence, or the code page is unknown.
std::size_t first_character_length(unsigned code_page, std::string_view in) noexcept;

// True when `in` is well-formed UTF-8.
bool is_valid_utf8(std::string_view in) noexcept;

// Strict wide <-> UTF-16LE bytes (no byte-order mark, no terminator added). Code points above
// U+FFFF become surrogate pairs. Malformed wide values, an odd byte count or an unpaired surrogate
// in the bytes fail. `out` is replaced; on failure it is empty.
bool wide_to_utf16le(std::wstring_view in, std::string& out);
bool utf16le_to_wide(std::string_view bytes, std::wstring& out);

// Convenience forms: an empty result on failure.
std::string to_utf16le(std::wstring_view in);
std::wstring from_utf16le(std::string_view bytes);

}  // namespace utils::string::unicode
