#pragma once
// Folders the stand-in makes on the way to a platform folder (a known folder, a key's folder, a
// copy's destination), reached one opened folder at a time from an anchor, never by path. Internal.

#include <cstdint>
#include <filesystem>
#include <string>

#include "descriptors/descriptor.h"

namespace qorv::winapi::detail {

// What is done with a folder on the way that is not one to walk through.
enum class NotOurs {
  // The walk fails: a user's profile, whose folders are hers to keep as they are.
  refuse,
  // A link, a file or another user's folder in a sticky folder (the shared ProgramData: anyone may
  // add names there) is moved to "<name>.untrusted-<random>", unopened and unread, and a fresh
  // folder takes the name: what a user made first on the way to a machine-wide folder. Elsewhere
  // (a folder root gave her) it is refused, and so is a folder of root's or this user's that others
  // may write to (what it holds may be anyone's, and it may be the product's own).
  move_aside,
};

// The folder at the Linux path `folder`, walked from `anchor` (a prefix of it, taken as it is) one
// opened folder at a time: each element opened without following a link (nor waiting on a FIFO),
// made when missing (0755 exactly: every user still passes through), and used only when root's,
// this process's user's or `user`'s (-1: none) and writable by nobody else unless sticky, so that
// no other uid can have put or moved anything below it. Anything else on the way is refused or
// moved aside as `not_ours` says. With `mend_last`, the folder itself when root's or this process's
// user's and too open only in its bits (an older build made it under the umask) has the group's and
// others' write bits taken away through its descriptor; another owner's is still refused. An
// invalid descriptor on failure, with errno EPERM for a refusal of what stands on the way, else
// the error of the make or open that failed (EACCES: this user may not make the folder there).
descriptors::descriptor make_held_folder(const std::string& anchor, const std::string& folder, std::int64_t user,
                                         NotOurs not_ours, bool mend_last = false);

// make_held_folder from the machine root when `folder` lies below it, else from "/", with nobody
// but root and this process's user trusted.
descriptors::descriptor make_machine_folder(const std::filesystem::path& folder, NotOurs not_ours);

}  // namespace qorv::winapi::detail
