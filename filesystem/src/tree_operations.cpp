// copy_directory and remove_all.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "filesystem/directory_iterator.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "native.h"

namespace qorv::filesystem {

// copy_directory ------------------------------------------------------------------------------

namespace {

void copy_link(const path& from, const path& to, std::error_code& ec) {
  const path target = read_symlink(from, ec);
  if (ec) return;
  create_symlink(target, to, ec);
}

}  // namespace

std::error_code copy_directory(const path& from, const path& to, bool copy_links) {
  std::error_code ec;
  const bool link = is_symlink(from, ec);
  if (ec) return ec;
  // Reparse points that are not links (junctions, placeholders) are left out; here every reparse
  // point is a link, so this only guards the rule.
  if (is_reparse_point(from) && !link) return ec;

  if (is_directory(from, ec)) {
    if (copy_links && link) {
      copy_link(from, to, ec);
    } else {
      create_directories(to, ec);
      if (ec) return ec;
      std::error_code list_ec;
      directory_iterator it(from, list_ec);
      for (const directory_iterator done; it != done; ++it) {
        const path child = (*it).path();
        ec = copy_directory(child, to / child.filename(), copy_links);
        if (ec) return ec;
      }
      if (list_ec) return list_ec;
    }
  } else if (copy_links && link) {
    copy_link(from, to, ec);
  } else if (is_regular_file(from, ec) && !link) {
    copy_file(from, to, copy_options::none, ec);
  }

  if (!ec && (exists(to) || is_symlink(to))) {
    permissions(to, status(from).permissions(), perm_options::replace | perm_options::nofollow, ec);
  }
  return ec;
}

// remove_all ----------------------------------------------------------------------------------
//
// Works on open folder descriptors: every child is looked at and removed relative to its parent's
// descriptor with no-follow lookups, so a link (inside or outside the tree) is removed itself and
// never followed, and a folder renamed or swapped for a link while we work cannot send us
// elsewhere.

namespace {

constexpr std::uintmax_t kFailed = std::numeric_limits<std::uintmax_t>::max();

class TreeRemover {
 public:
  std::uintmax_t count = 0;
  std::error_code error;
  path failed;

  // Removes `name` in the folder open as `parent_fd`; `p` is its path for errors. A child that is
  // gone already is skipped. False on failure (error and failed set).
  bool remove_child(int parent_fd, const std::string& name, const path& p) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      return fail(errno, p);
    }
    if (S_ISDIR(st.st_mode)) return remove_folder(parent_fd, name, p);
    return unlink_child(parent_fd, name, 0, p);
  }

 private:
  struct entry {
    std::string name;
    unsigned char type;  // the listing's d_type: DT_UNKNOWN where the file system does not say
  };

  // A listed entry, by the type its listing gave: one unlinkat for a file, no look of its own. An
  // entry swapped for a folder since the listing is refused by that unlinkat (EISDIR), and then
  // looked at like an entry of unknown type.
  // `folder` is the parent's path: the entry's own is made only where it is needed.
  bool remove_listed(int parent_fd, const entry& e, const path& folder) {
    if (e.type == DT_DIR) return remove_folder(parent_fd, e.name, folder / path(e.name));
    if (e.type == DT_UNKNOWN) return remove_child(parent_fd, e.name, folder / path(e.name));
    if (::unlinkat(parent_fd, e.name.c_str(), 0) == 0) {
      ++count;
      return true;
    }
    if (errno == ENOENT) return true;
    if (errno == EISDIR) return remove_child(parent_fd, e.name, folder / path(e.name));
    return unlink_child(parent_fd, e.name, 0, folder / path(e.name));
  }

  bool remove_folder(int parent_fd, const std::string& name, const path& p) {
    const descriptor fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      if (err == ENOENT) return true;
      if (err != ELOOP && err != ENOTDIR) return fail(err, p);
      // Swapped for a link or a file since we looked: remove that itself.
      return unlink_child(parent_fd, name, 0, p);
    }
    if (!clear_folder(fd.get(), p)) return false;
    return unlink_child(parent_fd, name, AT_REMOVEDIR, p);
  }

  bool fail(int err, const path& p) {
    error = detail::from_errno(err, detail::to_linux(p));
    failed = p;
    return false;
  }

  // Lists the folder first and closes the listing before descending, so that a deep tree holds
  // one descriptor per level.
  bool clear_folder(int fd, const path& p) {
    std::vector<entry> entries;
    if (const int err = list(fd, entries); err != 0) return fail(err, p);
    for (const entry& e : entries) {
      if (!remove_listed(fd, e, p)) return false;
    }
    return true;
  }

  // The names in the folder open as `fd`, through a listing of its own closed on return; 0, or
  // the errno of the failure.
  static int list(int fd, std::vector<entry>& entries) {
    descriptor list_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!list_fd) return errno;
    const detail::folder_listing listing(std::move(list_fd));
    if (!listing) return errno;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(listing.get());
      if (e == nullptr) return errno;
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.push_back({e->d_name, e->d_type});
    }
  }

  // Deletes one entry. A folder without write permission for its owner (the platform's read-only
  // attribute) is made writable for the retry and put back when the retry fails too.
  bool unlink_child(int parent_fd, const std::string& name, int flags, const path& p) {
    if (::unlinkat(parent_fd, name.c_str(), flags) == 0) {
      ++count;
      return true;
    }
    int err = errno;
    if (err == ENOENT) return true;
    if (err == EACCES || err == EPERM) {
      struct stat folder {};
      if (::fstat(parent_fd, &folder) == 0 && folder.st_uid == ::geteuid() &&
          (folder.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR) &&
          ::fchmod(parent_fd, (folder.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0) {
        if (::unlinkat(parent_fd, name.c_str(), flags) == 0) {
          ++count;
          return true;
        }
        err = errno;
        ::fchmod(parent_fd, folder.st_mode & 07777);
        if (err == ENOENT) return true;
      }
    }
    if (err == EEXIST) err = ENOTEMPTY;
    return fail(err, p);
  }
};

std::uintmax_t remove_all_impl(const path& p, std::error_code& ec, path& failed) {
  ec.clear();
  failed = p;
  const std::string lp = detail::to_linux(p);
  std::string folder;
  std::string name;
  std::string trimmed = lp;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = trimmed;
  } else {
    folder = slash == 0 ? "/" : trimmed.substr(0, slash);
    name = trimmed.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") {
    // The file-system root or a name that is no item of its own: nothing that can be removed.
    ec = detail::win32_error(detail::kErrorAccessDenied);
    return kFailed;
  }
  const descriptor parent_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    const std::error_code open_ec = detail::from_errno(errno, lp);
    if (detail::is_absent(open_ec)) return 0;
    ec = open_ec;
    return kFailed;
  }
  TreeRemover remover;
  if (!remover.remove_child(parent_fd.get(), name, p)) {
    ec = remover.error;
    failed = remover.failed;
    return kFailed;
  }
  return remover.count;
}

// Removes `name` of the opened `parent_fd` and everything below it; `shown` names it in errors.
std::uintmax_t remove_tree(int parent_fd, const std::string& name, const path& shown, std::error_code& ec) {
  TreeRemover remover;
  if (!remover.remove_child(parent_fd, name, shown)) {
    ec = remover.error;
    return kFailed;
  }
  ec.clear();
  return remover.count;
}

}  // namespace

std::uintmax_t remove_all_no_follow(const path& p, std::error_code& ec) noexcept {
  try {
    std::string name;
    const descriptor parent_fd = detail::open_parent_no_follow(p, name, ec);
    if (!parent_fd) {
      if (!detail::is_absent(ec)) return kFailed;
      ec.clear();
      return 0;
    }
    return remove_tree(parent_fd.get(), name, p, ec);
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return kFailed;
  }
}

std::uintmax_t detail::remove_all_at(int folder, const std::string& name, std::error_code& ec) noexcept {
  try {
    return remove_tree(folder, name, path(name), ec);
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return kFailed;
  }
}

folder_handle make_fresh_folder_at(int folder, const std::string& name, perms prms, std::error_code& ec) noexcept {
  try {
    std::string fresh;
    folder_handle made;
    for (int attempt = 0; attempt < 10 && !made; ++attempt) {
      fresh = name + ".fresh-" + unique_path("%%%%%%%%%%%%").string();
      bool is_new = false;
      made = create_folder_at(folder, fresh, prms, is_new, ec);
      // A name someone else took meanwhile is not ours to use.
      if (made && !is_new) made = folder_handle();
      if (!made && ec.value() != detail::kErrorAlreadyExists && ec.value() != detail::kErrorFileExists &&
          ec.value() != kErrorReparsePointEncountered && ec)
        return {};
    }
    if (!made) return {};
    // The name never stands free: the new folder takes it in one step, whatever stood there
    // (under any spelling the platform would take for it) goes to the random name.
    const int exchanged = ::renameat2(folder, fresh.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
    if (exchanged != 0 && errno == ENOENT &&
        ::renameat2(folder, fresh.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
      ec.clear();
      return made;
    }
    if (exchanged != 0) {
      const int err = errno;
      ::unlinkat(folder, fresh.c_str(), AT_REMOVEDIR);
      ec = detail::from_errno(err, name);
      return {};
    }
    std::error_code removed;
    detail::remove_all_at(folder, fresh, removed);
    ec = removed;
    return ec ? folder_handle() : std::move(made);
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return {};
  }
}

std::uintmax_t remove_all(const path& p, std::error_code& ec) {
  path failed;
  return remove_all_impl(p, ec, failed);
}

std::uintmax_t remove_all(const path& p) {
  std::error_code ec;
  path failed;
  const std::uintmax_t n = remove_all_impl(p, ec, failed);
  if (ec) throw filesystem_error("qorv::filesystem::remove_all", failed, ec);
  return n;
}

}  // namespace qorv::filesystem
