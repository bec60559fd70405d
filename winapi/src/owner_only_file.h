#pragma once
// Files of the stand-in that no uid but their owner may open: the live stores and their locks.
// Internal.

#include <sys/stat.h>

#include <string>

namespace qorv::winapi::detail {

// A regular file root or this process's user made: another uid's (made first in a folder open to
// all) could be changed or locked at her will.
bool ours(const struct stat& st);

// Makes the file `name` of the opened folder `folder` its owner's alone, none of it followed if a
// link: made 0600 when missing and `create`. One that an older build left open to others is
// replaced by a 0600 copy of itself (a new file renamed onto the name), never narrowed in place: a
// descriptor another uid opened under the old bits then reaches only the old file, which nothing
// uses any more. Replacements are ordered by ".replace.lock" (0600) in the opened folder
// `lock_folder` (the machine root). 0 (a missing file not to be made included), else errno:
// EINVAL for a file not ours or not regular, EACCES or EPERM for one this uid may not open or
// replace.
int keep_owner_only(int folder, const std::string& name, bool create, int lock_folder);

}  // namespace qorv::winapi::detail
