// Replaces a small state file as a whole, so that a reader never finds it torn or missing.
#include "qorv_util/synchronized_file_writer.h"

#include <iterator>
#include <system_error>

#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "filesystem/read_stream.h"
#include "filesystem/temporary_file.h"
#include "qorv_util/file.h"
#include "qorv_util/service_helpers_win.h"
#include "qorv_util/windows_filesystem_utils.h"
#include "utils/log.h"

namespace qorv::util::file {
namespace {

namespace fs = qorv::filesystem;

constexpr std::uintmax_t kLowSpace = 1048576;
// Folders made on the way: read and execute for all, write for the owner.
constexpr fs::perms kFolderPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

// Derived names are appended to the whole name, so that "a.json" and "a.dat" never share them.
std::string sibling(const std::string& path, const char* suffix) { return path + suffix; }
// The name an older writer gave the backup (the extension replaced); readers still recover from it.
std::string older_sibling(const std::string& path, const char* suffix) {
  return fs::path(path).replace_extension(suffix).string();
}

// A new temporary of `name` in `folder` holding `content`, with the bits `bits`; empty with `ec`
// set when it cannot be written.
fs::temporary_file written_temporary(const fs::folder_handle& folder, const std::string& name,
                                     const std::string& content, fs::perms bits, std::error_code& ec) {
  fs::temporary_file temp = fs::temporary_file::make(folder, name, bits, ec);
  if (temp && !temp.file().append(content, false, ec)) temp.discard();
  return temp;
}

// The regular file `name` of `folder` (never through a link, a FIFO or a device) copied whole to
// its backup, which is replaced as a whole and gets the file's own bits: a copy of a file only its
// owner may read is no more readable than the file, whatever the backup's bits were or the umask.
void back_up(const fs::folder_handle& folder, const std::string& name, const fs::path& target) {
  const std::string backup = sibling(name, ".backup");
  std::error_code ec;
  fs::read_stream in;
  fs::file_handle old = folder.open_file(name, ec);
  std::string previous;
  try {
    if (old && old.open_stream(in)) previous.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The stream's buffer throws a read error through the iterator rather than setting badbit.
    in.setstate(std::ios_base::badbit);
  }
  fs::temporary_file temp;
  if (!ec && (!in.is_open() || in.bad())) ec = std::make_error_code(std::errc::io_error);
  if (!ec) temp = written_temporary(folder, backup, previous, fs::replacement_perms(folder, name), ec);
  if (ec || !temp.keep(ec)) throw fs::filesystem_error("copy_file", target, target.parent_path() / backup, ec);
}

enum class found { accepted, absent, rejected, refused };

// The file at `path` (util::read_regular_file) into `out` when `validate` accepts it.
found read_accepted(const std::string& path, const synchronized_file_writer::validator& validate, std::string& out,
                    std::error_code& ec) {
  bool present = false;
  std::string content = util::read_regular_file(path, synchronized_file_writer::kReadLimit, present, ec);
  if (ec) return found::refused;
  if (!present) return found::absent;
  if (validate && !validate(content)) return found::rejected;
  out = std::move(content);
  return found::accepted;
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
  if (content.size() > kReadLimit) {
    utils::log::write(utils::log::error, __FILE__, __LINE__, "qorv::util::file::synchronized_file_writer::write",
                      utils::string::format("Failed to util::file::write, %zu bytes are more than a state file holds: '%s'.\n",
                                            content.size(), path_.c_str()));
    return 2;
  }
  writer_lock_guard guard(lock_);
  const fs::path target(path_);
  const std::string name = target.filename().string();
  std::error_code ec;
  // The folder is made where missing and opened once, nothing on the way followed; every name below
  // is one of its own. The new content is whole in a temporary of its own (another writer, or a
  // name planted beside the target, never shares it) before anything moves.
  const fs::folder_handle folder = fs::create_directories_no_follow(target.parent_path(), kFolderPerms, ec);
  // The new file gets the bits of the regular file it replaces, else what the umask leaves of 0666.
  fs::temporary_file temp =
      folder ? written_temporary(folder, name, content, fs::replacement_perms(folder, name), ec) : fs::temporary_file();
  if (!temp) return util::available_space(target.parent_path().string()) < kLowSpace ? 1 : 2;
  const fs::file_type standing = folder.entry_type(name, ec);
  // A copy, not a move: the target stays in place until the new content replaces it. Only a regular
  // file is copied: what a link leads to is not ours, and a FIFO or a device never holds a state
  // (the reader refuses them, never standing the backup in, which is kept as it is).
  if (keep_backup && standing == fs::file_type::regular) back_up(folder, name, target);
  // One rename over the target: a reader sees the old file or the new one, never none. Whatever
  // stands at the name is replaced, never written through; a service does not even replace a link.
  const fs::path temp_path = target.parent_path() / temp.name();
  if (as_service_ && standing == fs::file_type::symlink) {
    ec = fs::platform_error(fs::kErrorReparsePointEncountered);
  } else if (temp.keep(ec)) {
    return 0;
  }
  utils::log::write(utils::log::error, __FILE__, __LINE__, "qorv::util::file::synchronized_file_writer::write",
                    utils::string::format("Failed to rename file %s to %s with error %d (%s)", temp_path.string().c_str(),
                                          path_.c_str(), ec.value(), fs::error_text(ec).c_str()));
  throw fs::filesystem_error("rename", temp_path, target, ec);
}

std::string synchronized_file_writer::read(const std::string& path, bool& use_backup, validator validate,
                                           callback on_backup) {
  std::error_code ec;
  std::string content = read(path, use_backup, std::move(validate), std::move(on_backup), ec);
  if (ec)
    utils::log::write(utils::log::error, __FILE__, __LINE__, "qorv::util::file::synchronized_file_writer::read",
                      utils::string::format("Cannot read file %s: error %d (%s)", path.c_str(), ec.value(),
                                            fs::error_text(ec).c_str()));
  return content;
}

std::string synchronized_file_writer::read(const std::string& path, bool& use_backup, validator validate,
                                           callback on_backup, std::error_code& ec) {
  std::string content;
  // A file that stands but cannot be read ends the read: its backup is older than what it may hold.
  const found file = read_accepted(path, validate, content, ec);
  if (file == found::accepted || file == found::refused || !use_backup) return content;
  for (const std::string& backup : {sibling(path, ".backup"), older_sibling(path, ".backup")}) {
    const found copy = read_accepted(backup, validate, content, ec);
    if (copy == found::refused) return content;
    if (copy == found::accepted) {
      if (on_backup) on_backup();
      return content;
    }
  }
  return content;
}

}  // namespace qorv::util::file
