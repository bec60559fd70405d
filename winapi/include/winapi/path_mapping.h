#pragma once
// The one mapping between Windows paths and the Linux paths that stand for them. Every library
// that hands a Windows path to Linux (the file-system layer, winapi itself) goes through it.
//
//   X:\a\b                   -> <root>/drive_x/a/b        (any letter but Z)
//   Z:\a\b                   -> /a/b                      (Z: is the Linux root)
//   \a\b  or  /a/b           -> /a/b                      (absolute without a drive: a Linux path)
//   \\?\X:\a  and  \\.\X:\a  -> as X:\a
//   \\server\share\a         -> <root>/unc/server/share/a (also \\?\UNC\server\share\a)
//   a\b (relative)           -> a/b
//
// Windows names are case-insensitive: below a drive or share each component that does not exist
// with the exact spelling is matched case-insensitively against its folder's entries; once a
// component is missing the rest is kept as written (so new files get the caller's spelling).
// "." and ".." are folded lexically as Windows does and never climb above the drive or share.
// A drive-relative form ("C:a") is taken as "C:\a". Both functions throw std::runtime_error when
// there is no usable machine root (see machine_root.h).

#include <string>
#include <string_view>

#include "descriptors/descriptor.h"

namespace qorv::winapi {

// Windows path (wide, or UTF-8) to the Linux path (UTF-8). Empty in, empty out.
std::string to_linux_path(std::wstring_view windows_path);
std::string to_linux_path(std::string_view windows_path_utf8);

// One name (UTF-8, no separator) in a folder already opened, for callers that walk by descriptors:
// the entry it stands for under the rules above (its own spelling when present, else an entry
// spelt otherwise), or the name as written when there is none; `found` tells which.
std::string name_in_folder(int folder_fd, std::string_view name, bool* found = nullptr);

// The folder holding the last element of the Linux path `full`, walked from the folder `anchor`
// (a prefix of `full`, no separator at its end unless it is "/") with every element below it
// opened without following links: an O_PATH descriptor, and `name` gets the last element. None
// with errno on failure: ELOOP for a link on the way, EINVAL when `full` does not lie below
// `anchor`, names nothing below it, or holds a "." or ".." element.
descriptors::descriptor open_parent_no_follow(const std::string& anchor, const std::string& full, std::string& name);

// The Linux folder a walk of the Windows path starts from: its drive's folder (Z: and a path
// without a drive: "/"), or its share's folder.
std::string walk_anchor(std::wstring_view windows_path);

// Linux path (UTF-8) to its Windows form: a path under <root>/drive_x gives X:\..., under
// <root>/unc/server/share gives \\server\share\..., any other absolute path gives Z:\...;
// a relative path only has its separators turned. Empty in, empty out.
std::wstring to_windows_path(std::string_view linux_path);

}  // namespace qorv::winapi
