#include "test_support/held_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "filesystem/private_folder.h"
#include "filesystem/temporary_file.h"

namespace qorv::test {
namespace {

namespace qfs = qorv::filesystem;

// A folder files may be written in through its descriptor: one of ours or root's that nobody else
// may write to, or a sticky one of ours or root's (ProgramData), where others may add names but
// never move or replace ours.
bool usable_held_folder(const qfs::folder_handle& folder) {
  struct stat st {};
  if (!folder || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (qfs::is_private_folder(folder.get())) return true;
  return (st.st_mode & S_ISVTX) != 0 && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

[[noreturn]] void held_write_failed(const std::string& what, const std::filesystem::path& path,
                                    const std::error_code& ec) {
  throw std::runtime_error("cannot " + what + " " + path.string() + ": " + (ec ? ec.message() : std::string("failed")));
}

// The folders from `root` down to `folder`, each opened from the one above without following;
// `take` is handed what was opened at each name (nothing when that failed) and gives the folder to
// go on from, or throws.
template <typename Take>
qfs::folder_handle walk_below_root(const std::filesystem::path& root, const std::filesystem::path& folder, Take take) {
  const std::filesystem::path below = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (below.empty() || *below.begin() == "..") held_write_failed("reach outside the machine root", folder, {});
  // The root is the caller's own folder, taken as it is; nothing below it is followed.
  qfs::folder_handle held(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held) held_write_failed("open", root, std::error_code(errno, std::generic_category()));
  std::filesystem::path reached = root;
  for (const auto& part : below) {
    if (part == ".") continue;
    reached /= part;
    std::error_code ec;
    qfs::folder_handle next = qfs::open_folder_at(held.get(), part.string(), ec);
    next = take(held, part.string(), reached, std::move(next), ec);
    held = std::move(next);
  }
  return held;
}

}  // namespace

qfs::folder_handle open_held_folder(const std::filesystem::path& root, const std::filesystem::path& folder) {
  return walk_below_root(root, folder,
                         [](const qfs::folder_handle&, const std::string&, const std::filesystem::path& reached,
                            qfs::folder_handle next, const std::error_code& ec) {
                           if (!next) held_write_failed("open the folder", reached, ec);
                           return next;
                         });
}

qfs::folder_handle hold_folder(const std::filesystem::path& root, const std::filesystem::path& folder) {
  return walk_below_root(root, folder, [](const qfs::folder_handle& held, const std::string& name,
                                          const std::filesystem::path& reached, qfs::folder_handle next,
                                          std::error_code& ec) {
    if (!usable_held_folder(next)) {
      // Missing, a link, a file, another user's folder, or one others may write: a fresh folder of
      // ours takes the name in one rename, and what stood there is kept aside unread.
      bool made = false;
      std::string aside;
      next = qfs::take_private_folder_at(held.get(), name, ".untrusted-", made, aside, ec);
      if (!next) held_write_failed("make the folder", reached, ec);
    }
    return next;
  });
}

void write_held_file(const std::filesystem::path& root, const std::filesystem::path& file, const std::string& data,
                     unsigned mode) {
  const qfs::folder_handle folder = hold_folder(root, file.parent_path());
  std::error_code ec;
  qfs::temporary_file temporary = qfs::temporary_file::make(folder, file.filename().string(), qfs::perms(mode), ec);
  if (!temporary || !temporary.file().append(data, false, ec) || !temporary.keep(ec))
    held_write_failed("write", file, ec);
}

}  // namespace qorv::test
