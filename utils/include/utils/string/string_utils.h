#pragma once
// Small text functions shared by the whole code base. Narrow strings are UTF-8 (or bytes where
// said); case functions work byte by byte, so only ASCII letters change case.

#include <string>
#include <string_view>
#include <vector>

namespace utils::string {

// Two lower-case (or upper-case) hex digits per byte of `bytes`, most significant first.
std::string to_hex(const std::string& bytes, bool upper_case = false);
// The bytes spelt by `hex`. Throws std::runtime_error "hex_string has an odd number of digits!"
// for an odd length and "Not a hexadecimal digit!" for any other character.
std::string from_hex(const std::string& hex);

// Same length and equal byte by byte after ASCII lower-casing.
bool iequals(const std::string& a, const std::string& b);
// True when `text` begins with `prefix`; an empty prefix always matches.
bool starts_with(const std::string& text, const std::string& prefix);
// Without leading and trailing spaces (0x20 only; tabs and line ends stay).
std::string trim(const std::string& text);
// Pieces of `text` between occurrences of `delimiter`. Leading and doubled delimiters give empty
// pieces unless `drop_empty`; a trailing delimiter gives none; "" gives no pieces. An empty
// delimiter gives the whole text as one piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool drop_empty = false);
// Every byte through ASCII lower-casing.
std::string to_lower(std::string text);
void make_lower(std::string& text);
// A copy with the first occurrence of `what` replaced by `with`; unchanged when there is none
// (or when `what` is empty).
std::string replace_first(const std::string& text, const char* what, const char* with);

// True when every byte of `text` is printable ASCII (0x20-0x7E). A header or request line carries
// nothing else as it is: a control character ends a line early (CR, LF) or ends the text for a C
// reader (NUL), and a byte past 0x7E is read in each peer's own code page.
bool is_printable_ascii(std::string_view text);
// True when "name: value" may go out as one request header line: a name of one or more token
// characters (letters, digits and !#$%&'*+-.^_`|~) and an is_printable_ascii value.
bool is_sendable_header(std::string_view name, std::string_view value);

// UTF-16 (our std::wstring) -> UTF-8 and back, strictly: any malformed input gives "". A NUL in
// the last position of the input is dropped; earlier NULs are converted like other characters.
std::string to_utf8(const std::wstring& text);
std::wstring to_wstring(const std::string& text);

}  // namespace utils::string
