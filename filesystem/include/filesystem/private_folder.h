#pragma once
// A privileged writer's own folder (the installation record's, for one) and the files in it,
// reached only through the folder's opened descriptor: once the folder is opened without following
// anything on its way and checked as private, nothing a user does to the path afterwards (a link
// planted at a file's name, the folder renamed and a link put in its place) reaches what these
// calls read and write. Error-code forms; codes are platform error numbers as in operations.h.
// Nothing logs.
//
//   bool made = false;
//   folder_handle folder = open_private_folder(path("C:\\ProgramData\\Product"), made, ec);
//   if (!folder) ...;
//   replace_file_at(folder.get(), "record.json", text, ec);
//   file_handle journal = open_append_at(folder.get(), "record.journal", ec);
//   journal.append(line, /*sync=*/true, ec);

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/no_follow.h"
#include "filesystem/path.h"

namespace qorv::filesystem {

// Whether `name` names one entry of a folder (not empty, ".", ".." and without a separator): the
// members of folder_handle refuse anything else with 123 (invalid name).
bool is_single_name(const std::string& name) noexcept;

// Whether the opened folder is private to this process's user: a folder (not a link) that this
// process's user or the machine's administrator owns and nobody else may write to.
bool is_private_folder(int folder) noexcept;

// The folder `p`, every element from the drive's root down not followed; made (owner-only
// permissions plus read and execute for everyone) when missing, and `made` tells so. A folder
// that is there but not private (is_private_folder) is not used: 5 (access denied).
folder_handle open_private_folder(const path& p, bool& made, std::error_code& ec) noexcept;

// The existing folder `p`, for a privileged process that changes what lies in it: every element
// from the drive's root down opened without following a link (4395 for one), its parent one whose
// names nobody else can change (owned by root or this user and writable by nobody else, or sticky:
// then another user may add names but never move this one), and the folder itself private
// (is_private_folder). Anything else is refused with 5 before anything in the folder is read: a
// folder another user made or may write holds what she put there. 2 or 3 when it is missing.
folder_handle open_settled_folder(const path& p, std::error_code& ec) noexcept;

// Whether the two opened folders are the same folder.
bool same_folder(const folder_handle& a, const folder_handle& b) noexcept;

// open_private_folder for a folder at a name anyone may take first (in a temporary folder, in
// ProgramData): whatever stands there that is not this user's private folder (another user's
// folder, one others may write to, a link, a file) is swapped aside itself by a new folder, as
// take_private_folder_at does, nothing in it read or changed. `aside` gets the name it was moved
// to ("<name><mark><random>"), empty when nothing was moved.
folder_handle take_private_folder(const path& p, const std::string& mark, bool& made, std::string& aside,
                                  std::error_code& ec) noexcept;

// The most attempts take_private_folder_at makes at a name another user keeps changing before it
// gives up with 5 (access denied).
inline constexpr int kTakeAttempts = 32;

// The takes of one uid are made one at a time (a lock no other uid can open, in the machine root);
// a take that waits longer than this for another of its uid is refused with 1460 (time-out),
// nothing at the name touched.
inline constexpr std::chrono::seconds kTakeLockWait{10};

// take_private_folder for the entry `name` of the opened folder `parent`. The name is taken in one
// step no other user can come between: when it holds no private folder, a new one is made under
// "<name><mark><random>" and renamed onto the name, swapped with what stood there (which keeps the
// random name and is reported in `aside`) or, when nothing stood there, put there without
// replacing anything that appeared meanwhile. A user who keeps making and removing her entry at
// the name costs at most kTakeAttempts tries; `attempts` (when given) gets how many were made. A
// private folder found at the name (this user's or root's, another privileged process's) is used
// as it is, never moved aside. The takes of one uid are made one at a time (kTakeLockWait), so a
// taker never hands out a folder another taker then moves away.
folder_handle take_private_folder_at(int parent, const std::string& name, const std::string& mark, bool& made,
                                     std::string& aside, std::error_code& ec, int* attempts = nullptr) noexcept;

namespace detail {
// A test's seam: when set, take_private_folder_at calls it with the parent and the name after it
// found no private folder at the name and before its fresh folder takes the name, so a test can
// change what stands there in between. Null outside tests; set only while no take runs.
extern void (*take_before_rename)(int parent, const std::string& name);
}  // namespace detail

// Moves the entry `name` of `folder` (a folder or a link, itself) aside to a new name that starts
// with `name` and `mark` followed by random characters; the new name, or empty on failure.
std::string move_aside_at(int folder, const std::string& name, const std::string& mark, std::error_code& ec) noexcept;

// The regular file `name` of `folder` opened for appending, made (owner-only) when missing. A link
// or anything but a regular file with one name is refused (kErrorReparsePointEncountered for a link,
// 5 otherwise).
file_handle open_append_at(int folder, const std::string& name, std::error_code& ec) noexcept;

// Up to `limit` bytes from the start of the regular file `name` of `folder`, not followed; `whole`
// tells whether that was all of it. A missing file reads empty with `ec` 2. The file is opened once:
// what `rules` judge (its size included) and the bytes read are of that one open file, whatever its
// name holds by then.
std::string read_file_at(int folder, const std::string& name, std::uint64_t limit, bool& whole,
                         std::error_code& ec, read_rules rules = {}) noexcept;

// Writes `data` to a temporary_file of `name` in `folder` (temporary_file.h) and keeps it: `name`
// holds the old or the new text whole after a kill or a power loss, and a link there is replaced.
// Owner-only permissions (exactly, whatever the umask).
void replace_file_at(int folder, const std::string& name, const std::string& data, std::error_code& ec) noexcept;
// Whether `candidate` is a name replace_file_at gives the new file of `name` before its rename:
// the 12-digit form of is_temporary_name (temporary_file.h), which is to take its place.
bool is_replacement_name(const std::string& name, const std::string& candidate) noexcept;

// Removes the entry `name` of `folder` when it is not a folder: a link goes itself, never what it
// points at. True when removed; false with `ec` clear when nothing is there.
bool remove_file_at(int folder, const std::string& name, std::error_code& ec) noexcept;

// The type of the entry `name` of `folder`, not followed, looked up as a path element is (an entry
// spelt in another case is the one meant); file_type::not_found when there is none.
file_type entry_type_at(int folder, const std::string& name, std::error_code& ec) noexcept;

// The entry `name` of `folder` itself (not followed), looked up as entry_type_at does.
entry_info entry_info_at(int folder, const std::string& name, std::error_code& ec) noexcept;

// The names in `folder` ("." and ".." left out).
std::vector<std::string> names_in(int folder, std::error_code& ec) noexcept;

// Flushes the folder's entries (names made, renamed or removed in it) to the disk.
bool sync_folder(int folder, std::error_code& ec) noexcept;

// The entry `name` of the opened `folder` as a Linux path through the folder's descriptor, for a
// library that takes only paths: nothing above the folder is walked again, so whoever may change
// the folders above cannot swap the folder meant. Valid while `folder` stays open.
std::string path_through(int folder, const std::string& name);

}  // namespace qorv::filesystem
