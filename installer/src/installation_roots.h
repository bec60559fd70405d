#pragma once
// The machine's folders installations write below, and which folders found there an installation
// may write into or take from a killed run's journal. Internal to the installer library.

#include <string>
#include <vector>

#include "filesystem/no_follow.h"

namespace qorv::installer::detail {

// Program Files (both views) and ProgramData: lower-case, backslashed, no trailing separator.
// Below them a folder is an administrator's: one another user owns or may write to holds what she
// put there (ProgramData lets every user make folders of her own).
std::vector<std::string> machine_roots();
// machine_roots and the users' folder: every place an installation writes below.
std::vector<std::string> installation_roots();

// Whether `path` lies strictly below one of `roots` (either separator, letter case ignored).
bool lies_below_root(const std::string& path, const std::vector<std::string>& roots);

// Whether the opened folder at `path` may receive what an installation writes, or name what it
// left: strictly below one of `roots` only when private (filesystem::is_private_folder), anywhere
// else as found.
bool is_trusted_folder(const std::string& path, const filesystem::folder_handle& folder,
                       const std::vector<std::string>& roots);

}  // namespace qorv::installer::detail
