#pragma once
// The product's data folder (ProgramData\<product>: the installation record and journal, the
// pipeline's state files, cache and depots) has one owner per process: every writer in it gets
// the folder from open_data_folder and acts on names in the opened folder (folder_handle's
// members), never on paths below it. On the platform users may make folders below ProgramData
// before the product does, so a folder found there that is not private is moved aside before
// anything in it is read or written, and the product's own folder is made with exact permission
// bits whatever the umask: the installer and the pipeline judge it by the same rule. A process
// opens it once, at its start, and hands the opened folder down; the path is for log lines.
// Thread-safe. A folder moved aside is the one thing logged (a warning naming both names).

#include <memory>
#include <string>
#include <system_error>

#include "filesystem/no_follow.h"
#include "filesystem/path.h"

namespace qorv::filesystem {

// The bits of the data folder and of the folders the product makes in it: read and execute for
// everyone, write for the owner only.
inline constexpr perms kDataFolderPerms = perms::owner_all | perms::group_read | perms::group_exec |
                                          perms::others_read | perms::others_exec;

// The data folder `p`, opened once per process and shared: the folders above it made (with
// kDataFolderPerms) when missing, nothing on the way followed; the folder made with exactly
// kDataFolderPerms when missing. Whatever stands at `p` and is not a private folder
// (is_private_folder: a folder someone else owns or may write to, a link, a file) is first moved
// aside as "<name>.untrusted-<random>", unopened and unread, with a warning, and `moved_aside`
// (when given) gets that name; but the product's own folder (root's or this user's) that its group
// or others may write to and that holds anything (or cannot be listed) is refused with 5 (logged),
// left as it is: what the installed build keeps there cannot be trusted, nor forgotten. A later
// call gives the same opened folder while `p` still names it and it is still private, judged in one
// look at the name (its entry, not followed, is that folder, root's or this user's and nobody
// else's to write): no walk from the drive, nothing opened; otherwise it is opened again as above. Null with `ec` set when no private folder can be
// had (a link on the way to it, for one). `attempts` (when given) gets how many take_private_folder_at
// made (0 when the folder already opened was given).
std::shared_ptr<const folder_handle> open_data_folder(const path& p, std::error_code& ec,
                                                      std::string* moved_aside = nullptr, int* attempts = nullptr);

}  // namespace qorv::filesystem
