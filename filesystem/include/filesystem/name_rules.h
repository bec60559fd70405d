#pragma once
// The rule for names that outside input (a manifest, a depot listing, a capsule index) joins to a
// folder of ours. Stateless; any thread.

#include <string_view>

namespace qorv::filesystem {

// Whether Windows could read `element` as "." or "..": it drops trailing dots and blanks, so every
// non-empty element made only of dots and blanks ("...", ". .", "... ") names the folder itself
// or its parent.
bool is_dot_element(std::string_view element);

// Whether `name`, joined to a folder, can only land inside it: not empty, no NUL, no drive or
// stream (':'), no leading separator, and no dot element between separators ("." itself only when
// `allow_single_dot`, which stays in place).
bool is_contained_name(std::string_view name, bool allow_single_dot = false);

}  // namespace qorv::filesystem
