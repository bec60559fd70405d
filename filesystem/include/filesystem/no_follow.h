#pragma once
// File operations for a privileged process that writes below folders a user may write. Every
// element of the path below its drive's root (below C:\ for C:\..., below / for a Linux path) is
// opened without following links and the operation acts on the opened folders, so a link planted
// anywhere on the way, or a folder swapped for one meanwhile, fails the call with
// kErrorReparsePointEncountered instead of sending the write elsewhere. Error-code forms only; the
// codes are platform error numbers in the system category, as in operations.h. Nothing logs.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "descriptors/descriptor.h"
#include "filesystem/file_status.h"
#include "filesystem/path.h"

namespace qorv::filesystem {

// The tree's owners, by the names the file layer's callers use.
using descriptors::descriptor;
using descriptors::c_stream;

// ERROR_REPARSE_POINT_ENCOUNTERED: a link was met where none may be followed.
inline constexpr int kErrorReparsePointEncountered = 4395;

// Makes the folder `p` (its parent must exist) with exactly the permission bits `prms`. True when
// it was made; false when a folder (not a link) was already there, or on error.
bool create_directory_no_follow(const path& p, perms prms, std::error_code& ec) noexcept;

// Copies the regular file `from` to `to`, which must not exist (80 when it does, a link there
// included), giving it `from`'s read, write and execute bits (never a set-user, set-group or
// sticky bit). The holes of a sparse file stay holes.
void copy_file_no_follow(const path& from, const path& to, std::error_code& ec) noexcept;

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

class folder_handle;
// The bits a new file replacing `name` in the opened `folder` gets from replace_file_no_follow:
// those of a regular file standing there (not followed), else what the umask leaves of 0666.
perms replacement_perms(const folder_handle& folder, const std::string& name) noexcept;

// Removes `p` and everything below it as remove_all does (a link among them goes itself), every
// element above `p` opened without following: a link there fails with
// kErrorReparsePointEncountered and nothing is removed. The number removed; 0 when nothing is
// there; the largest value on failure.
std::uintmax_t remove_all_no_follow(const path& p, std::error_code& ec) noexcept;

// The type of `p` itself, every element on the way opened without following (the last one looked
// up as a path element): file_type::symlink for a link at `p`, not_found with `ec` clear when `p`
// or a folder on the way is missing, kErrorReparsePointEncountered for a link on the way, and
// file_type::none with `ec` set on any other failure. A drive's root answers directory. `spelt`,
// when given, gets `p` with each element that exists spelt as on disk.
file_type type_no_follow(const path& p, std::error_code& ec, path* spelt = nullptr) noexcept;

// write_file for a privileged writer: the missing folders of `p` made (read and execute for all,
// write for the owner) and the file replaced as replace_file_no_follow does, nothing on the way
// followed. False with `ec` set on failure.
bool write_file_no_follow(const path& p, const std::string& data, std::error_code& ec) noexcept;

// permissions() with perm_options::nofollow walks the path the same way (operations.h).

// Descriptor forms, for a writer that acts on many names in a few folders: each folder is opened
// once (nothing on its way followed) and the calls act on single names inside opened folders, so
// a name costs no walk of its path. A name is looked up as path elements are (winapi's
// path_mapping.h: an entry spelt otherwise in another case is the one meant) where the comment
// says so; elsewhere it is taken as spelt.

// The entry `name` of an opened folder itself (not followed), looked up as a path element is.
struct entry_info {
  file_type type = file_type::not_found;
  // A regular file with no second name (none at all: replaced by a rename since it was looked up)
  // that root or this process's user owns and nobody else may write.
  bool private_file = false;
  std::chrono::system_clock::time_point last_written{};
};

class read_stream;

// What a read of a file in an opened folder takes, beyond a regular file reached without following.
// Both are judged on the opened file, the one then read.
struct read_rules {
  // A file that is not private (entry_info::private_file) is refused unread with 5 (access denied)
  // and left as it is.
  bool only_private = false;
  // All or nothing: a file past the limit gives nothing (`whole` false, `ec` clear), and one whose
  // opened size is already past it is not read at all.
  bool whole_only = false;
};

// An open regular file (what folder_handle's create_file and open_file give, and open_append_at in
// private_folder.h), closed with the object. Its descriptor stays inside the file layer: a caller
// writes through the members or hands the file on whole to a C stream or a file stream.
class file_handle {
 public:
  file_handle() = default;
  explicit file_handle(descriptor fd) noexcept : fd_(std::move(fd)) {}
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

  // Writes all of `data` where the file's position is (its end, for a file opened to append);
  // with `sync` the data is on the disk when this returns.
  bool append(std::string_view data, bool sync, std::error_code& ec) noexcept;
  // Puts the file's data on the disk.
  bool sync(std::error_code& ec) noexcept;
  // The file's size and its last byte (0 for an empty file).
  std::uint64_t size() const noexcept;
  char last_byte() const noexcept;
  // A C stream over the file, which then owns it (this handle is left empty); an empty one, the
  // file closed, when none can be made.
  c_stream into_stream(const char* mode) && noexcept;
  // Opens `stream` (binary, for reading, from the file's start) on this same open file, whatever
  // its name points to by now; the handle stays open. False when it cannot be opened.
  bool open_stream(read_stream& stream) const;

 private:
  descriptor fd_;
};

// An opened folder (an O_PATH or read-only descriptor), closed with the object. The one way a
// privileged writer touches names in a folder it holds: the members act on single names in this
// folder (the *_at calls below and in private_folder.h), never on a path: every member refuses a
// name with a separator, ".", ".." or an empty one with 123 (ERROR_INVALID_NAME) before it acts.
//
//   std::shared_ptr<const folder_handle> data = open_data_folder(path("C:\\ProgramData\\Product"), ec);
//   data->replace_file("current.json", text, ec);
//   folder_handle cache = data->create_folder("cache", kDataFolderPerms, made, ec);
class folder_handle {
 public:
  folder_handle() = default;
  explicit folder_handle(int fd) noexcept : fd_(fd) {}
  int get() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

  folder_handle open_folder(const std::string& name, std::error_code& ec) const noexcept;
  folder_handle create_folder(const std::string& name, perms prms, bool& made, std::error_code& ec) const noexcept;
  // Up to `limit` bytes of the regular file `name` (read_file_at: never through a link, a FIFO or
  // anything but a regular file, never blocking), judged by `rules` on the one open file it reads.
  std::string read_file(const std::string& name, std::uint64_t limit, bool& whole, std::error_code& ec,
                        read_rules rules = {}) const noexcept;
  // read_file with only_private: one whose bytes another user could have written (a second name,
  // another owner, a group or others' write bit) is refused unread with 5 (access denied) and left
  // as it is.
  std::string read_private_file(const std::string& name, std::uint64_t limit, bool& whole,
                                std::error_code& ec) const noexcept;
  void replace_file(const std::string& name, const std::string& data, std::error_code& ec) const noexcept;
  bool remove_file(const std::string& name, std::error_code& ec) const noexcept;
  // The entry `name` and everything below it, as remove_all_no_follow does: a link goes itself.
  // The number removed; 0 when nothing is there.
  std::uintmax_t remove_all(const std::string& name, std::error_code& ec) const noexcept;
  file_type entry_type(const std::string& name, std::error_code& ec) const noexcept;
  std::vector<std::string> names(std::error_code& ec) const noexcept;
  std::string rename(const std::string& from_name, const folder_handle& to_folder, const std::string& to_name,
                     std::error_code& ec) const noexcept;
  // Makes the regular file `name` (as spelt, exclusively: never through a link or onto anything
  // there) with exactly the bits `prms`, open for writing.
  file_handle create_file(const std::string& name, perms prms, std::error_code& ec) const noexcept;
  // The regular file `name` open for reading, as read_file opens it (never a link, a FIFO or a
  // device; the open never blocks, reads then do as a regular file's do).
  file_handle open_file(const std::string& name, std::error_code& ec) const noexcept;
  // Links the regular file `source` (opened without following a link, its data synced) in as
  // `name` of this folder, replacing nothing: false (ec clear) when no link can be made (another
  // file system, a source that is no regular file of its own), with ec set when `name` is taken or
  // on failure.
  bool link_file(const path& source, const std::string& name, std::error_code& ec) const noexcept;
  // The same for the file `from_name` of the opened `from_folder` (not followed).
  bool link_file(const folder_handle& from_folder, const std::string& from_name, const std::string& name,
                 std::error_code& ec) const noexcept;
  // The entry `name` itself, not followed (entry_info_at in private_folder.h).
  entry_info info(const std::string& name, std::error_code& ec) const noexcept;
  // Whether this folder is private to this process's user (is_private_folder in private_folder.h).
  bool is_private() const noexcept;
  // The regular file `name` opened for appending, made owner-only when missing (open_append_at).
  file_handle open_append(const std::string& name, std::error_code& ec) const noexcept;
  // Moves the entry `name` aside to "<name><mark><random>" (move_aside_at); the new name, or empty.
  std::string move_aside(const std::string& name, const std::string& mark, std::error_code& ec) const noexcept;
  // A new, empty folder at `name` with exactly the bits `prms` (make_fresh_folder_at).
  folder_handle make_fresh_folder(const std::string& name, perms prms, std::error_code& ec) const noexcept;
  // copy_file_at, copy_file_new_at, copy_file_in_place_at, copy_file_in_new_folder_at and copy_symlink_at from
  // `from_name` of this folder to the new name `to_name` of `to`.
  void copy_file(const std::string& from_name, const folder_handle& to, const std::string& to_name, perms add,
                 std::error_code& ec) const noexcept;
  bool copy_file_new(const std::string& from_name, const folder_handle& to, const std::string& to_name, perms add,
                     std::error_code& ec) const noexcept;
  bool copy_file_in_place(const std::string& from_name, const folder_handle& to, const std::string& to_name, perms add,
                          std::error_code& ec) const noexcept;
  bool copy_file_in_new_folder(const std::string& from_name, const folder_handle& to, const std::string& to_name,
                               perms add, std::error_code& ec) const noexcept;
  void copy_symlink(const std::string& from_name, const folder_handle& to, const std::string& to_name,
                    std::error_code& ec) const noexcept;
  // Flushes the folder's entries (names made, renamed or removed in it) to the disk.
  bool sync(std::error_code& ec) const noexcept;
  // The last write time of the entry `name` itself (a link is not followed), and its setting.
  std::chrono::system_clock::time_point last_write_time(const std::string& name, std::error_code& ec) const noexcept;
  void last_write_time(const std::string& name, std::chrono::system_clock::time_point t,
                       std::error_code& ec) const noexcept;

 private:
  // link_file's end: links the file open as `fd` (negative: none; closed here) in as `name`.
  bool link_opened(int fd, const std::string& name, std::error_code& ec) const noexcept;

  descriptor fd_;
};

// Puts a new, empty folder with exactly the bits `prms` at `name` in `folder` without the name
// ever being free for someone else to take: the folder is made under a random name and exchanged
// into place, and whatever stood at `name` (a folder, a link, a file) is then removed through
// `folder` under the random name it got. The new folder, opened.
folder_handle make_fresh_folder_at(int folder, const std::string& name, perms prms, std::error_code& ec) noexcept;

// The folder `p` itself (a drive's root included), every element below the root not followed.
folder_handle open_folder_no_follow(const path& p, std::error_code& ec) noexcept;

// The folder `name` in `folder`, looked up as a path element, not followed: 2 when it is missing,
// kErrorReparsePointEncountered for a link, 3 for a file.
folder_handle open_folder_at(int folder, const std::string& name, std::error_code& ec) noexcept;

// Makes the folder `name` (as spelt) in `folder` with exactly the bits `prms` and opens it; a
// folder already there (not a link) is opened, and `made` tells which.
folder_handle create_folder_at(int folder, const std::string& name, perms prms, bool& made, std::error_code& ec) noexcept;

// The folder `p`, each missing folder below the drive's root made on the way with exactly the bits
// `prms`, nothing on the way followed (a link there: kErrorReparsePointEncountered). Each folder
// about to be made is first handed to `before_making` when given (so a caller can note it where a
// kill cannot lose it), and each one made is added to `made` when given, outermost first. What
// `before_making` throws passes through, that folder unmade; nothing else is thrown.
folder_handle create_directories_no_follow(const path& p, perms prms, std::error_code& ec,
                                           const std::function<void(const path&)>& before_making = {},
                                           std::vector<path>* made = nullptr);

// copy_file_no_follow from `from_name` in `from_folder` to the new name `to_name` (made as spelt,
// exclusively) in `to_folder`: the copy gets the source's read, write and execute bits and `add`.
void copy_file_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name, perms add,
                  std::error_code& ec) noexcept;

// copy_file_at onto `to_name` when no entry stands for that name (looked up as a path element):
// the copy is made without a name and linked in whole, so the name never shows part of it and a
// kill leaves nothing behind. True when done; false with `ec` clear when the name is taken or the
// file system makes no unnamed files (the caller then stages the copy), with `ec` set on failure.
bool copy_file_new_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                      perms add, std::error_code& ec) noexcept;

// copy_file_at onto `to_name` when no entry stands for that name (looked up as a path element),
// written under the name from its first byte: a kill leaves part of it there, so only for a name
// its caller takes back after a kill. True when done; false with `ec` clear when the name is taken,
// with `ec` set on failure (the part written removed).
bool copy_file_in_place_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                           perms add, std::error_code& ec) noexcept;

// copy_file_in_place_at for a caller that knows every name in `to_folder` in every case (a folder it
// made, holding only the names it put there since, none but it able to add one): the folder is not
// read for a name spelt otherwise. The name as spelt is still made exclusively: false with `ec`
// clear when anything stands there, a link included, which is neither followed nor replaced.
bool copy_file_in_new_folder_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                                perms add, std::error_code& ec) noexcept;

// Makes `to_name` in the opened folder `to_folder` a link with the same target text as the link
// `from_name` of `from_folder`; `to_name` (made as spelt) must not exist.
void copy_symlink_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                     std::error_code& ec) noexcept;

// Renames `from_name` (as spelt) onto `to_name`, looked up as a path element: an entry there is
// replaced, a link as the link itself. Returns the name the entry got.
std::string rename_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                      std::error_code& ec) noexcept;

}  // namespace qorv::filesystem
