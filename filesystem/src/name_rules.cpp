// The rules for names that outside input joins to a folder of ours, and for path lengths.
#include "filesystem/name_rules.h"

#include <array>
#include <cctype>
#include <string>

namespace qorv::filesystem {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The UTF-16 units a byte of UTF-8 text adds: one a sequence (at its first byte), two for one of
// four bytes.
constexpr std::size_t utf16_units_of(unsigned char byte) {
  return static_cast<std::size_t>((byte & 0xC0) != 0x80) + static_cast<std::size_t>(byte >= 0xF0);
}

bool is_device_name(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // No device name is shorter or longer: most names end here, with nothing copied.
  if (stem.size() < 3 || stem.size() > 7) return false;
  char upper[7];
  for (std::size_t i = 0; i < stem.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[i])));
  const std::string_view name(upper, stem.size());
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" || name == "CONOUT$") {
    return true;
  }
  const bool port = name.substr(0, 3) == "COM" || name.substr(0, 3) == "LPT";
  if (name.size() == 4 && port) return name[3] >= '1' && name[3] <= '9';
  // The platform counts the superscript digits one to three (UTF-8 C2 B9, C2 B2, C2 B3) too.
  return name.size() == 5 && port && name[3] == '\xC2' && (name[4] == '\xB9' || name[4] == '\xB2' || name[4] == '\xB3');
}

// The bytes no plain name holds: control characters and <>:"/\|?*, looked up once a byte.
constexpr std::array<bool, 256> kRefusedBytes = [] {
  std::array<bool, 256> refused{};
  for (std::size_t c = 0; c < 0x20; ++c) refused[c] = true;
  for (const char c : std::string_view("<>:\"/\\|?*")) refused[static_cast<unsigned char>(c)] = true;
  return refused;
}();

}  // namespace

bool is_dot_element(std::string_view element) {
  return !element.empty() && element.find_first_not_of(". ") == std::string_view::npos;
}

bool is_plain_name(std::string_view element) {
  if (element.empty() || element.back() == '.' || element.back() == ' ') return false;
  for (const char c : element) {
    if (kRefusedBytes[static_cast<unsigned char>(c)]) return false;
  }
  return !is_device_name(element);
}

bool is_contained_name(std::string_view name, bool allow_single_dot) {
  if (name.empty() || is_separator(name.front())) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view element = name.substr(start, end - start);
    const bool kept = element.empty() || (allow_single_dot && element == ".") || is_plain_name(element);
    if (!kept) return false;
    start = end + 1;
  }
  return true;
}

bool fits_path_limits(std::string_view path) {
  // One pass: the units of the whole path and of the element being read.
  std::size_t total = 0;
  std::size_t element = 0;
  for (const char c : path) {
    if (is_separator(c)) {
      if (element > kMaxNameUnits) return false;
      element = 0;
      ++total;
      continue;
    }
    const std::size_t units = utf16_units_of(static_cast<unsigned char>(c));
    total += units;
    element += units;
  }
  return element <= kMaxNameUnits && total <= kMaxPathUnits;
}

}  // namespace qorv::filesystem
