#pragma once
// The layer's boundary to Linux: Windows paths to the Linux paths that stand for them (through the
// one mapping in winapi/), and Linux errors to the platform's error numbers.

#include <cstdint>
#include <string>
#include <system_error>

#include "descriptors/descriptor.h"
#include "descriptors/folder_listing.h"
#include "filesystem/file_status.h"
#include "filesystem/path.h"

struct stat;

namespace qorv::filesystem {
using descriptors::descriptor;
class temporary_file;
// temporary_file::make for a folder known by its descriptor alone (the free *_at forms).
temporary_file make_temporary_at(int folder, const std::string& target, unsigned mode, std::error_code& ec);
}  // namespace qorv::filesystem

namespace qorv::filesystem::detail {

using descriptors::folder_listing;

// Platform error numbers that the layer produces.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorNotSameDevice = 17;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorDirNotEmpty = 145;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorFilenameTooLong = 206;
inline constexpr int kErrorDirectory = 267;
inline constexpr int kErrorCantResolveFilename = 1921;
inline constexpr int kErrorNotAReparsePoint = 4390;

std::string to_linux(const path& p);
path from_linux(const std::string& linux_path);

std::error_code win32_error(int code) noexcept;
// errno of a call on `linux_path` as a platform error number. A missing file is 2 when its folder
// exists and 3 when the folder is missing too, as the platform tells them apart.
std::error_code from_errno(int err, const std::string& linux_path) noexcept;
// A code from the standard library (errno values) as a platform error number.
std::error_code from_std(const std::error_code& ec, const std::string& linux_path) noexcept;
// True for the errors that mean "not there" (missing file or folder, a file in the folder part).
bool is_absent(const std::error_code& ec) noexcept;

// The folder holding the last element of `p`, opened with every element below the drive's root
// not followed (no_follow.h), as an O_PATH descriptor; `name` gets the last element. None with
// `ec` set on failure.
descriptor open_parent_no_follow(const path& p, std::string& name, std::error_code& ec);

// The one whole-file writer under every replace_file form: `data` written to a new file of `folder`
// under a random name "<name>.<12 hex digits>" (made exclusively, so never through a link), given
// the bits `mode`, synced and renamed onto `name`, so that `name` holds the old or the new text
// whole after a kill or a power loss and whatever stood there (a link included) is replaced, never
// written through. On failure `name` is unchanged and the new file removed.
void replace_in_folder(int folder, const std::string& name, const std::string& data, unsigned mode,
                       std::error_code& ec);

// folder_handle::remove_all once the member has judged `name` a single name (the one check).
std::uintmax_t remove_all_at(int folder, const std::string& name, std::error_code& ec) noexcept;

// The process's umask, read from /proc/self/status without changing it: umask() can only be read
// by setting it, and a file another thread makes between the set and the restore would get none.
// When it cannot be read, 077: a new file is then never more open than its caller's umask allows.
unsigned process_umask() noexcept;

// Owned by root or this process's user, and nobody else may write to it: what a private folder's
// or file's status says (the type judged by the caller).
bool owned_and_unshared(const struct stat& st) noexcept;

// The type of a stat mode.
file_type type_of_mode(unsigned mode) noexcept;

// The name count of a file of the process's own, for every reader that judges one: no other name
// reaches it. None at all is a file replaced by a rename since its name was looked up or it was
// opened (a reader racing a save): the file it was, with no second name.
bool no_second_name(std::uint64_t link_count) noexcept;

// "<operation>: <reason> [path1] [path2]".
std::string error_message(const char* operation, const path& p1, const path& p2, const std::error_code& ec);
[[noreturn]] void throw_error(const char* operation, const path& p1, const path& p2, const std::error_code& ec);
[[noreturn]] void throw_error(const char* operation, const path& p1, const std::error_code& ec);

}  // namespace qorv::filesystem::detail
