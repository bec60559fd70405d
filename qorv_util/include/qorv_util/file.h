#pragma once
// File functions of the util library for callers that hold paths as UTF-8 text. Each wraps the
// file-system layer; none keeps state.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace qorv::util {

// The whole file's bytes; empty when the file cannot be opened or read whole (or is empty).
std::string read_file(const std::string& path);
// The regular file at `path` whole, nothing on the way or at the name followed. `present` false
// (and "") when nothing stands at the name or a folder on the way is missing; "" with `ec` set
// when something stands there that cannot be read: a link (4395, also one on the way), a FIFO, a
// device or a folder (5), a file this user may not read, one longer than `limit` (223) or one whose
// read fails. Such a file is never answered as missing.
std::string read_regular_file(const std::string& path, std::uint64_t limit, bool& present, std::error_code& ec);
// Bytes available to the caller on the path's volume, as the file-system layer reports them.
std::uintmax_t available_space(const std::string& path);
// A folder: the full path of every entry below it (any depth, files and folders) whose extension
// equals `extension` (with its dot; empty: every entry). A regular file or a link: the argument
// itself when its extension matches. A missing path: nothing. File-system errors are thrown.
std::vector<std::string> list_directory(const std::string& path, const std::string& extension);

namespace file {
// Whether the owner-write permission bit is set.
bool is_writable(const std::string& path);
}  // namespace file

}  // namespace qorv::util
