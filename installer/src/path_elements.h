#pragma once
// Splitting path text at either separator, for the checks that keep manifest and request paths
// where they belong. Internal to the installer library.

#include <string>
#include <vector>

#include "filesystem/name_rules.h"

namespace qorv::installer::detail {

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// The elements between separators, empty ones included.
inline std::vector<std::string> split_elements(const std::string& text) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    elements.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

// Whether an element is one that Windows reads as "." or ".." (filesystem::is_dot_element).
inline bool has_dot_element(const std::string& text) {
  for (const auto& element : split_elements(text)) {
    if (filesystem::is_dot_element(element)) return true;
  }
  return false;
}

}  // namespace qorv::installer::detail
