/*
 * Wraps the project's filesystem layer in calls that take plain strings, so callers need no path
 * type. A listing of a folder covers the whole tree below it.
 */
#include "util/file.h"

#include <optional>
#include <system_error>

#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::util {

namespace fs = qorv::filesystem;

std::string read_file(const std::string& path) {
  std::optional<std::string> data = fs::read_file(fs::path(path));
  // An unreadable file gives an empty string, the same answer as an empty file.
  return data ? std::move(*data) : std::string();
}

std::uintmax_t available_space(const std::string& path) {
  std::error_code ec;
  return fs::available_space(fs::path(path), ec);
}

std::vector<std::string> list_directory(const std::string& text, const std::string& extension) {
  const fs::path path(text);
  std::vector<std::string> found;
  if (!fs::exists(path)) return found;
  const bool filtered = !extension.empty();
  // A file or link is its own only entry; a link is not descended into.
  if (fs::is_regular_file(path) || fs::is_symlink(path)) {
    if (!filtered || path.extension() == fs::path(extension)) found.push_back(text);
    return found;
  }
  for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
    const fs::path entry = (*it).path();
    // Folders are listed too when their name fits the filter.
    if (!filtered || entry.extension() == fs::path(extension)) found.push_back(entry.string());
  }
  return found;
}

namespace file {

bool is_writable(const std::string& path) { return fs::is_writable(path); }

}  // namespace file
}  // namespace qorv::util
