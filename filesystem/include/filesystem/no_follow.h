#pragma once
// File operations for a privileged process that writes below folders a user may write. Every
// element of the path below its drive's root (below C:\ for C:\..., below / for a Linux path) is
// opened without following links and the operation acts on the opened folders, so a link planted
// anywhere on the way, or a folder swapped for one meanwhile, fails the call with
// kErrorReparsePointEncountered instead of sending the write elsewhere. Error-code forms only; the
// codes are platform error numbers in the system category, as in operations.h. Nothing logs.

#include <string>
#include <system_error>

#include "filesystem/file_status.h"
#include "filesystem/path.h"

namespace qorv::filesystem {

// ERROR_REPARSE_POINT_ENCOUNTERED: a link was met where none may be followed.
inline constexpr int kErrorReparsePointEncountered = 4395;

// Makes the folder `p` (its parent must exist) with exactly the permission bits `prms`. True when
// it was made; false when a folder (not a link) was already there, or on error.
bool create_directory_no_follow(const path& p, perms prms, std::error_code& ec) noexcept;

// Copies the regular file `from` to `to`, which must not exist (80 when it does, a link there
// included), giving it `from`'s read, write and execute bits (never a set-user, set-group or
// sticky bit). The holes of a sparse file stay holes.
void copy_file_no_follow(const path& from, const path& to, std::error_code& ec) noexcept;

// Makes `to` a link with the same target text as the link `from`; `to` must not exist.
void copy_symlink_no_follow(const path& from, const path& to, std::error_code& ec) noexcept;

// Renames `from` to `to`; an existing `to` is replaced, a link there as the link itself.
void rename_no_follow(const path& from, const path& to, std::error_code& ec) noexcept;

// Removes the folder `p` when it is empty. True when removed; false with `ec` clear when nothing
// is there, 145 when the folder holds something, 267 when `p` is not a folder, and
// kErrorReparsePointEncountered for a link at `p` (which stays) or on the way.
bool remove_empty_directory_no_follow(const path& p, std::error_code& ec) noexcept;

// Writes `data` to a new file made under a random name in `p`'s folder (exclusively, so never
// through a link), syncs it and renames it onto `p`: whatever `p` was, a link included, is
// replaced and never written through. The folder must exist. A regular file at `p` lends its
// permission bits. On failure `p` is unchanged and the new file removed.
void replace_file_no_follow(const path& p, const std::string& data, std::error_code& ec) noexcept;

// permissions() with perm_options::nofollow walks the path the same way (operations.h).

}  // namespace qorv::filesystem
