// File functions of the util library for callers that hold paths as UTF-8 text.
#include "qorv_util/file.h"

#include <optional>
#include <system_error>

#include "filesystem/directory_iterator.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::util {

namespace fs = qorv::filesystem;

std::string read_file(const std::string& path) {
  std::optional<std::string> data = fs::read_file(fs::path(path));
  return data ? std::move(*data) : std::string();
}

std::string read_regular_file(const std::string& path, std::uint64_t limit, bool& present, std::error_code& ec) {
  // ERROR_ACCESS_DENIED for what is no regular file, ERROR_FILE_TOO_LARGE past the limit.
  constexpr int kErrorAccessDenied = 5;
  constexpr int kErrorFileTooLarge = 223;
  present = false;
  fs::path spelt;
  const fs::file_type type = fs::type_no_follow(fs::path(path), ec, &spelt);
  if (!ec && type == fs::file_type::not_found) return {};
  present = true;
  if (!ec && type != fs::file_type::regular)
    ec = fs::platform_error(type == fs::file_type::symlink ? fs::kErrorReparsePointEncountered : kErrorAccessDenied);
  if (ec) return {};
  const fs::folder_handle folder = fs::open_folder_no_follow(spelt.parent_path(), ec);
  if (!folder) return {};
  // One open judges and reads the file: one already past the limit is refused unread, one that
  // grows past it meanwhile by its read.
  bool whole = true;
  std::string content = folder.read_file(spelt.filename().string(), limit, whole, ec, {.whole_only = true});
  if (!ec && !whole) ec = fs::platform_error(kErrorFileTooLarge);
  if (ec) content.clear();
  return content;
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
  if (fs::is_regular_file(path) || fs::is_symlink(path)) {
    if (!filtered || path.extension() == fs::path(extension)) found.push_back(text);
    return found;
  }
  for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
    const fs::path entry = (*it).path();
    if (!filtered || entry.extension() == fs::path(extension)) found.push_back(entry.string());
  }
  return found;
}

namespace file {

bool is_writable(const std::string& path) { return fs::is_writable(path); }

}  // namespace file
}  // namespace qorv::util
