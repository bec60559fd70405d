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
// narrowed in place (the bits of group and others taken away) when no process of another uid holds
// it open or mapped, so that a process of root's or this uid's that had it open goes on writing
// into the file that keeps the name. When another uid's process holds it (or one this uid cannot
// look into), it is replaced by a 0600 copy of itself (a new file renamed onto the name): what she
// holds then reaches only the old file, which nothing uses any more; when a process of root's or
// this uid's holds it as well, the copy would take that process's later writes from it, so the
// file is left as it was and EBUSY answered. Narrowings are ordered by ".replace.lock" (0600) in
// the opened folder `lock_folder` (the machine root). 0 (a missing file not to be made included),
// else errno: EINVAL for a file not ours or not regular, EACCES or EPERM for one this uid may not
// open or narrow, EBUSY as above.
int keep_owner_only(int folder, const std::string& name, bool create, int lock_folder);

}  // namespace qorv::winapi::detail
