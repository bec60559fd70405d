#pragma once
// The rules for names that outside input (a manifest, a depot listing, a capsule index) joins to a
// folder of ours, and for the length of the paths that result. Names are judged as the Windows
// platform would take them, so that what is checked here is the file that gets made there.
// Stateless; any thread.

#include <cstddef>
#include <string_view>

namespace qorv::filesystem {

// The longest path the platform's file functions take, and the longest single name, both counted
// in UTF-16 units.
inline constexpr std::size_t kMaxPathUnits = 32767;
inline constexpr std::size_t kMaxNameUnits = 255;

// Whether Windows could read `element` as "." or "..": it drops trailing dots and blanks, so every
// non-empty element made only of dots and blanks ("...", ". .", "... ") names the folder itself
// or its parent.
bool is_dot_element(std::string_view element);

// Whether Windows keeps `element` (one name, no separator) as the file it names: not empty, no
// control character and none of <>:"/\|?*, no trailing dot or blank (Windows drops them, so the
// name made and the name meant differ), and no device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// CONIN$, CONOUT$, in any case, with any extension or blanks after the stem), which would name a
// device rather than a file.
bool is_plain_name(std::string_view element);

// Whether `name`, joined to a folder, can only land inside it and names there what it says: not
// empty, no leading separator, and every element between separators (empty ones aside) a plain
// name ("." itself only when `allow_single_dot`, which stays in place).
bool is_contained_name(std::string_view name, bool allow_single_dot = false);

// Whether the UTF-8 `path` fits the platform's limits: at most kMaxPathUnits in all and no
// element over kMaxNameUnits.
bool fits_path_limits(std::string_view path);

}  // namespace qorv::filesystem
