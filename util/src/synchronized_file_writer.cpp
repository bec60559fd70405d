#include "util/synchronized_file_writer.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "util/file.h"
#include "util/service_helpers_win.h"
#include "util/windows_filesystem_utils.h"
#include "utils/log.h"

namespace qorv::util::file {
namespace {

namespace fs = qorv::filesystem;

constexpr std::uintmax_t kLowSpace = 1048576;

// Derived names are appended to the whole name, so that "a.json" and "a.dat" never share them.
std::string sibling(const std::string& path, const char* suffix) { return path + suffix; }
// The name an older writer gave the backup (the extension replaced); readers still recover from it.
std::string older_sibling(const std::string& path, const char* suffix) {
  return fs::path(path).replace_extension(suffix).string();
}

// The whole content under `name`, written to a new file of a random name beside it and renamed
// onto it, so that a link planted at `name` is replaced rather than written through.
bool write_beside(const std::string& name, const std::string& content) {
  std::error_code ec;
  return fs::write_file_no_follow(fs::path(name), content, ec);
}

// Content of `path` when it resolves to a regular file and passes `validate`.
bool read_accepted(const std::string& path, const synchronized_file_writer::validator& validate, std::string& out) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(resolved)) return false;
  std::string content = util::read_file(resolved.string());
  if (validate && !validate(content)) return false;
  out = std::move(content);
  return true;
}

}  // namespace

synchronized_file_writer::synchronized_file_writer(std::string path)
    : path_(std::move(path)), as_service_(running_as_service()) {}

std::uint8_t synchronized_file_writer::write(const std::string& content, bool& keep_backup, validator validate) {
  if (validate && !validate(content)) {
    utils::log::write(utils::log::error, __FILE__, __LINE__, "qorv::util::file::synchronized_file_writer::write",
                      utils::string::format("Failed to util::file::write, content validation failed for file: '%s'.\n",
                                            path_.c_str()));
    return 2;
  }
  writer_lock_guard guard(lock_);
  const std::string temp = sibling(path_, ".temp");
  // The temporary file is complete and on disk (written whole and synced) before anything moves.
  if (!write_beside(temp, content)) {
    const fs::path folder = fs::path(path_).parent_path();
    return util::available_space(folder.string()) < kLowSpace ? 1 : 2;
  }
  std::error_code ec;
  // A service never copies what a link at the target leads to; the rename below refuses it.
  if (keep_backup && fs::exists(fs::path(path_), ec) && !(as_service_ && fs::is_reparse_point(fs::path(path_)))) {
    // A copy, not a move: the target stays in place until the new content replaces it. The copy
    // replaces the backup as a whole too, so a writer killed while copying leaves the previous one.
    const std::string backup = sibling(path_, ".backup");
    errno = 0;
    const std::optional<std::string> previous = fs::read_file(fs::path(path_));
    if (!previous || !write_beside(backup, *previous)) {
      ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
      throw fs::filesystem_error("copy_file", fs::path(path_), fs::path(backup), ec);
    }
  }
  // One rename over the target: a reader sees the old file or the new one, never none.
  rename(temp, path_);
  return 0;
}

void synchronized_file_writer::rename(const std::string& source, const std::string& destination) {
  if (!as_service_) {
    fs::rename(fs::path(source), fs::path(destination));
    return;
  }
  try {
    // A service moves files only inside the target's own folder and never through a link, so a
    // user cannot redirect the write of a privileged process.
    const fs::path target(destination);
    platform::safe_rename(fs::path(source), target, target.parent_path(), true);
  } catch (const fs::filesystem_error& error) {
    utils::log::write(utils::log::error, __FILE__, __LINE__, "qorv::util::file::synchronized_file_writer::rename",
                      utils::string::format("Failed to rename file %s to %s with error %s: %d (%s)",
                                            error.path1().string().c_str(), error.path2().string().c_str(),
                                            error.what(), error.code().value(), fs::error_text(error.code()).c_str()));
    throw;
  }
}

std::string synchronized_file_writer::read(const std::string& path, bool& use_backup, validator validate,
                                           callback on_backup) {
  std::string content;
  if (read_accepted(path, validate, content)) return content;
  if (use_backup && (read_accepted(sibling(path, ".backup"), validate, content) ||
                     read_accepted(older_sibling(path, ".backup"), validate, content))) {
    if (on_backup) on_backup();
    return content;
  }
  return {};
}

}  // namespace qorv::util::file
