// The rules for names that outside input joins to a folder of ours, and for path lengths.
#include "filesystem/name_rules.h"

#include <cctype>
#include <string>

namespace qorv::filesystem {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// UTF-16 units of UTF-8 text: one per sequence, two for one of four bytes.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

bool is_device_name(std::string_view element) {
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  // The platform counts the superscript digits one to three (UTF-8 C2 B9, C2 B2, C2 B3) too.
  return stem.size() == 5 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] == '\xC2' &&
         (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3');
}

}  // namespace

bool is_dot_element(std::string_view element) {
  return !element.empty() && element.find_first_not_of(". ") == std::string_view::npos;
}

bool is_plain_name(std::string_view element) {
  if (element.empty() || element.back() == '.' || element.back() == ' ') return false;
  for (const char c : element) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return false;
    }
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
  if (utf16_units(path) > kMaxPathUnits) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (utf16_units(path.substr(start, end - start)) > kMaxNameUnits) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace qorv::filesystem
