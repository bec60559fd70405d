#pragma once
// File operations on qorv::filesystem::path. Paths in the Windows grammar reach Linux through the
// one Windows<->Linux path mapping (drive letters under the machine root, Z: and drive-less
// absolute paths as Linux paths); symbolic links stand for reparse points.
//
// Most operations come in two forms. The throwing form reports failure with
// qorv::filesystem::filesystem_error; the error-code form never throws a file-system error and
// leaves the outcome in its std::error_code (cleared on success). Codes are platform error numbers
// (2 file not found, 3 path not found, 5 access denied, 80 file exists, 145 folder not empty,
// 183 already exists, ...) in the system category. Nothing here logs; every call may come from
// any thread and none takes a lock.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <system_error>

#include "descriptors/descriptor.h"
#include "filesystem/file_status.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/path.h"

namespace qorv::filesystem {

// The tree's owners, by the names the file layer's callers use.
using descriptors::c_stream;

using file_time = std::chrono::system_clock::time_point;

// Queries. The throwing forms throw only when the status cannot be determined; a missing path
// answers false.
bool exists(const path& p);
bool exists(const path& p, std::error_code& ec) noexcept;  // missing: false, code cleared
bool is_directory(const path& p);
bool is_directory(const path& p, std::error_code& ec) noexcept;  // missing: false, code set
bool is_regular_file(const path& p);
bool is_regular_file(const path& p, std::error_code& ec) noexcept;
bool is_symlink(const path& p);
bool is_symlink(const path& p, std::error_code& ec) noexcept;
bool is_empty(const path& p, std::error_code& ec) noexcept;  // empty folder or file of size 0
std::uintmax_t available_space(const path& p, std::error_code& ec) noexcept;
std::uintmax_t file_size(const path& p);
std::uintmax_t file_size(const path& p, std::error_code& ec) noexcept;

// Status following links, except that a link itself answers reparse_point with unknown
// permissions. Throws std::filesystem::filesystem_error (the standard one) when the query fails
// for another reason than a missing path.
file_status status(const path& p);
// True when the path itself is a link (a reparse point here). Never throws a file-system error.
bool is_reparse_point(const path& p) noexcept;
// Owner-write bit of the status; a missing path counts as writable. Throws as status.
bool is_writable(const std::string& narrow_path);

// Time stamps, to the millisecond.
file_time last_write_time(const path& p);
void last_write_time(const path& p, file_time t, std::error_code& ec) noexcept;

// Creation, removal, renaming.
bool create_directories(const path& p);                          // true when a folder was made
bool create_directories(const path& p, std::error_code& ec) noexcept;  // empty path: code 3
bool remove(const path& p);                                      // false when nothing existed
bool remove(const path& p, std::error_code& ec) noexcept;
// Moves, replacing an existing file at `to`.
void rename(const path& from, const path& to);
void rename(const path& from, const path& to, std::error_code& ec) noexcept;
// A symbolic link at `link` to `target` (stored with `\` separators; an absolute target is
// stored as the Linux path it maps to so that the link works from Linux too).
void create_symlink(const path& target, const path& link, std::error_code& ec) noexcept;
// The target text of a link, in the Windows form (an absolute target in its drive form).
path read_symlink(const path& p, std::error_code& ec) noexcept;
// Copies one file. With none of the existing-file options, an existing `to` fails with 80.
bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept;
// Permission bits; `replace` unless told otherwise. A link is never changed through; with
// `nofollow` no element of the path is followed either (no_follow.h).
void permissions(const path& p, perms prms, std::error_code& ec) noexcept;
void permissions(const path& p, perms prms, perm_options opts, std::error_code& ec) noexcept;

// Canonical forms answer in the drive form (C:\..., Z:\... for places outside the machine root).
path canonical(const path& p);
path canonical(const path& p, const path& base);
path canonical(const path& p, std::error_code& ec) noexcept;  // an error leaves an empty path
path weakly_canonical(const path& p);
path weakly_canonical(const path& p, std::error_code& ec) noexcept;
// The current folder in the drive form.
path current_path();
path absolute(const path& p);

// The temporary folder; created when the system names one that does not exist yet.
path temp_directory_path();

// A path from a model in which every '%' is replaced by a random lower-case hexadecimal digit.
// The digits come from the system's cryptographic generator.
path unique_path(const std::string& model = "%%%%-%%%%-%%%%-%%%%");

// The whole file, or nothing when it cannot be opened or fully read. Sizes are 64-bit.
std::optional<std::string> read_file(const path& p);
// Writes the whole file, creating its parent folders (a bare file name without a folder fails).
// The new content replaces the old one at once: on failure the old file stays as it was. A link at
// the name is replaced by the file, never written through (as replace_file_no_follow does).
bool write_file(const path& p, const std::string& data);
bool write_file(const path& p, std::istream& in);
// fopen-style mode ("rb", "wb", "a+", ...); an empty stream when the file cannot be opened. The
// stream closes with the object (close() for a writer that needs to know the close succeeded).
c_stream open_file(const path& p, const std::string& mode);

}  // namespace qorv::filesystem
