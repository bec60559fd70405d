// Small text functions shared by the whole code base.
#include "utils/string/string_utils.h"

#include <cstring>
#include <stdexcept>

#include "utils/string/code_converter.h"

namespace utils::string {
namespace {

// The C locale's single-byte lower-casing, whatever locale the process has set.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Throws instead of returning a marker, so from_hex can use the result in arithmetic without a
// test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error("Not a hexadecimal digit!");
}

}  // namespace

std::string to_hex(const std::string& bytes, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps b >> 4 within 0..15; a negative char would index before the
  // digit table. Byte 0xAF gives "af".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("hex_string has an odd number of digits!");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half of the byte: "4f" becomes 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
  }
  return out;
}

// Only A to Z are folded, so bytes from 0x80 up must match exactly.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Tab, CR, LF and DEL are refused along with every byte above 0x7E; an empty text passes.
bool is_printable_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

// The name must be a non-empty run of HTTP token characters. The value may be empty but can hold
// no CR or LF, so it cannot end its header line early.
bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return is_printable_ascii(value);
}

// Strips spaces only; tabs and line ends stay.
std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  // A text of spaces alone ends here, since substr would throw on a start of npos.
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool drop_empty) {
  std::vector<std::string> pieces;
  // An empty delimiter would be found at start each time without moving it, and the loop below
  // would never end.
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(delimiter, start);
    if (found == std::string::npos) {
      // An empty last piece is left out whatever drop_empty says: "a,,b," split at "," gives "a",
      // "", "b", and with drop_empty "a", "b".
      if (start < text.size()) pieces.push_back(text.substr(start));
      return pieces;
    }
    if (!(drop_empty && found == start)) pieces.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
}

std::string to_lower(std::string text) {
  make_lower(text);
  return text;
}

void make_lower(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

std::string replace_first(const std::string& text, const char* what, const char* with) {
  // An empty search text would match at 0 and put the replacement in front.
  if (what == nullptr || *what == '\0') return text;
  std::string out = text;
  const std::size_t at = out.find(what);
  if (at != std::string::npos) out.replace(at, std::strlen(what), with ? with : "");
  return out;
}

// Any exception becomes an empty result, which the caller cannot tell from the conversion of an
// empty text.
std::string to_utf8(const std::wstring& text) {
  try {
    const CodeConverterUtf converter;
    return converter.to_bytes(text.data(), text.size());
  } catch (...) {
    return {};
  }
}

std::wstring to_wstring(const std::string& text) {
  try {
    const CodeConverterUtf converter;
    return converter.from_bytes(text.data(), text.size());
  } catch (...) {
    return {};
  }
}

}  // namespace utils::string
