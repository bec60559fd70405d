#pragma once
// Splitting path text at either separator, for the checks that keep manifest and request paths
// where they belong. Internal to the installer library.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/name_rules.h"
#include "filesystem/path.h"

namespace qorv::installer::detail {

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// Where the last separator of `text` is; npos when it has none. A plain loop: find_last_of("\\/")
// calls memchr for each character it passes, and a file step asks this of every path several times.
inline std::size_t last_separator(std::string_view text) {
  for (std::size_t i = text.size(); i-- > 0;) {
    if (is_separator(text[i])) return i;
  }
  return std::string_view::npos;
}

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

// "." and ".." applied to the text alone, as Windows applies them before it looks at the disk
// (so that "app.exe\..\data" is the executable's sibling folder).
inline filesystem::path lexically_normal(const filesystem::path& path) {
  const std::string root = path.root_path().string();
  std::vector<std::string> kept;
  for (const auto& element : split_elements(path.relative_path().string())) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (root.empty()) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string text = root;
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i == 0 ? "" : "\\") + kept[i];
  return filesystem::path(text);
}

// `inner` is `outer` itself or lies below it; both canonical, compared exactly (a differently cased
// sibling is another folder on this file system).
inline bool lies_within(const std::string& outer, const std::string& inner) {
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || is_separator(inner[outer.size()]) || (!outer.empty() && is_separator(outer.back()));
}

}  // namespace qorv::installer::detail
