#include "filesystem/name_rules.h"

namespace qorv::filesystem {

bool is_dot_element(std::string_view element) {
  return !element.empty() && element.find_first_not_of(". ") == std::string_view::npos;
}

bool is_contained_name(std::string_view name, bool allow_single_dot) {
  if (name.empty() || name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  if (name.front() == '\\' || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    if (is_dot_element(element) && !(allow_single_dot && element == ".")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace qorv::filesystem
