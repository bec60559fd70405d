// File operations for a privileged process that writes below folders a user may write.
#include "filesystem/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "filesystem/operations.h"
#include "native.h"
#include "winapi/path_mapping.h"

namespace qorv::filesystem {
namespace {

using detail::from_errno;
using detail::to_linux;
using detail::win32_error;

// The error of a failed call on `name` in `folder`: a link there is the reparse-point error,
// whatever the call said.
std::error_code error_at(int folder, const std::string& name, int err, const std::string& linux_path) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return win32_error(kErrorReparsePointEncountered);
  return from_errno(err, linux_path);
}

bool copy_range(int from, int to, off_t begin, off_t end) {
  off_t in = begin, out = begin;
  bool kernel_copy = true;
  std::vector<char> buffer;
  while (in < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - in, off_t{1} << 24));
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n > 0) continue;
      if (n == 0) return false;  // the file shrank under us
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      kernel_copy = false;
      buffer.resize(1 << 16);
    }
    const ssize_t n = ::pread(from, buffer.data(), std::min(want, buffer.size()), in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), out + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    in += n;
    out += n;
  }
  return true;
}

// Copies the data regions of `from` and leaves its holes unwritten, so a sparse file stays sparse.
bool copy_keeping_holes(int from, int to, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    const off_t data = ::lseek(from, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return errno == EINVAL && offset == 0 && copy_range(from, to, 0, size);  // no hole queries here
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) return false;
    if (hole > size) hole = size;
    if (!copy_range(from, to, data, hole)) return false;
    offset = hole;
  }
  // A copy that ends in data has its length already; only a trailing hole needs it set.
  return offset == size || ::ftruncate(to, size) == 0;
}

// Where every walk starts: the Linux form of the path's root, no separator after it.
std::string anchor_of(const path& p) {
  std::string anchor = to_linux(p.root_path());
  while (anchor.size() > 1 && anchor.back() == '/') anchor.pop_back();
  return anchor;
}

// The drive's own folder, where the walk starts; what the machine root sits in is not ours.
int open_anchor(const std::string& anchor, std::error_code& ec) {
  const int folder = ::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) ec = from_errno(errno, anchor);
  return folder;
}

}  // namespace

namespace detail {

descriptor open_parent_no_follow(const path& p, std::string& name, std::error_code& ec) {
  // A drive path, or a path from the Linux root (which has no drive).
  const bool rooted = p.is_absolute() || (p.has_root_directory() && !p.has_root_name());
  if (!rooted) {
    ec = win32_error(kErrorInvalidName);
    return descriptor();
  }
  const std::string full = to_linux(p);
  descriptor folder = winapi::open_parent_no_follow(anchor_of(p), full, name);
  if (!folder) {
    const int err = errno;
    if (err == ELOOP) {
      ec = win32_error(kErrorReparsePointEncountered);
    } else if (err == EINVAL) {
      ec = win32_error(kErrorInvalidName);
    } else {
      ec = err == ENOENT ? win32_error(kErrorPathNotFound) : from_errno(err, full);
    }
    return descriptor();
  }
  ec.clear();
  return folder;
}

}  // namespace detail

bool create_directory_no_follow(const path& p, perms prms, std::error_code& ec) noexcept {
  try {
    std::string name;
    descriptor parent(detail::open_parent_no_follow(p, name, ec));
    if (parent.get() < 0) return false;
    const mode_t mode = static_cast<mode_t>(prms) & 07777;
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      const int err = errno;
      struct stat st {};
      if (err == EEXIST && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        ec.clear();
        return false;
      }
      ec = error_at(parent.get(), name, err, to_linux(p));
      return false;
    }
    // The bits are set on the folder just made, through its own descriptor, free of the umask.
    descriptor made(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0 || ::fchmod(made.get(), mode) != 0) {
      ec = error_at(parent.get(), name, errno, to_linux(p));
      return true;
    }
    ec.clear();
    return true;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

namespace {
void copy_into(int from_folder, const std::string& from_name, const std::string& from_shown, int to_folder,
               const std::string& to_name, const std::string& to_shown, perms add, std::error_code& ec);
}  // namespace

void copy_file_no_follow(const path& from, const path& to, std::error_code& ec) noexcept {
  try {
    std::string from_name, to_name;
    descriptor from_parent(detail::open_parent_no_follow(from, from_name, ec));
    if (from_parent.get() < 0) return;
    descriptor to_parent(detail::open_parent_no_follow(to, to_name, ec));
    if (to_parent.get() < 0) return;
    copy_into(from_parent.get(), from_name, to_linux(from), to_parent.get(), to_name, to_linux(to), perms::none, ec);
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
  }
}

namespace {
perms lent_perms(int folder, const std::string& name) noexcept {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return perms(st.st_mode & 07777);
  return perms(0666 & ~detail::process_umask());
}
}  // namespace

perms replacement_perms(const folder_handle& folder, const std::string& name) noexcept {
  return lent_perms(folder.get(), name);
}

void replace_file_no_follow(const path& p, const std::string& data, std::error_code& ec) noexcept {
  try {
    std::string name;
    descriptor folder(detail::open_parent_no_follow(p, name, ec));
    if (folder.get() < 0) return;
    detail::replace_in_folder(folder.get(), name, data, static_cast<unsigned>(lent_perms(folder.get(), name)), ec);
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
  }
}

file_type type_no_follow(const path& p, std::error_code& ec, path* spelt) noexcept {
  try {
    if (spelt != nullptr) *spelt = p.is_absolute() ? detail::from_linux(to_linux(p)) : p;
    if (!p.has_relative_path()) {
      descriptor root(open_anchor(anchor_of(p), ec));
      if (root.get() < 0) return file_type::none;
      ec.clear();
      return file_type::directory;
    }
    std::string name;
    descriptor parent(detail::open_parent_no_follow(p, name, ec));
    if (parent.get() < 0) {
      if (!detail::is_absent(ec)) return file_type::none;
      ec.clear();
      return file_type::not_found;
    }
    const std::string entry = winapi::name_in_folder(parent.get(), name);
    struct stat st {};
    if (::fstatat(parent.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        ec.clear();
        return file_type::not_found;
      }
      ec = from_errno(err, to_linux(p));
      return file_type::none;
    }
    ec.clear();
    return detail::type_of_mode(st.st_mode);
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return file_type::none;
  }
}

bool write_file_no_follow(const path& p, const std::string& data, std::error_code& ec) noexcept {
  try {
    constexpr perms kFolder =
        perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
    const folder_handle folder = create_directories_no_follow(p.parent_path(), kFolder, ec);
    if (!folder) return false;
    replace_file_no_follow(p, data, ec);
    return !ec;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

void rename_no_follow(const path& from, const path& to, std::error_code& ec) noexcept {
  try {
    std::string from_name, to_name;
    descriptor from_parent(detail::open_parent_no_follow(from, from_name, ec));
    if (from_parent.get() < 0) return;
    descriptor to_parent(detail::open_parent_no_follow(to, to_name, ec));
    if (to_parent.get() < 0) return;
    if (::renameat(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str()) != 0) {
      ec = from_errno(errno, to_linux(to));
      return;
    }
    ec.clear();
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
  }
}

// Descriptor forms -----------------------------------------------------------------------------

namespace {

// Runs `body`, turning a failed allocation into the platform's out-of-memory error.
template <typename Body>
auto out_of_memory_as_error(std::error_code& ec, Body body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return decltype(body())();
  }
}

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

folder_handle open_folder_no_follow(const path& p, std::error_code& ec) noexcept {
  return out_of_memory_as_error(ec, [&] {
    if (!p.has_relative_path()) {  // a root: where every walk starts, opened as the walk opens it
      folder_handle root(open_anchor(anchor_of(p), ec));
      if (root) ec.clear();
      return root;
    }
    std::string name;
    descriptor parent(detail::open_parent_no_follow(p, name, ec));
    if (parent.get() < 0) return folder_handle();
    folder_handle folder(::openat(parent.get(), name.c_str(), kFolderFlags));
    ec = folder ? std::error_code() : error_at(parent.get(), name, errno, to_linux(p));
    return folder;
  });
}

folder_handle open_folder_at(int folder, const std::string& name, std::error_code& ec) noexcept {
  return out_of_memory_as_error(ec, [&] {
    folder_handle opened(::openat(folder, name.c_str(), kFolderFlags));
    int err = errno;
    std::string spelt = name;
    if (!opened && err == ENOENT) {  // perhaps there in another case
      spelt = winapi::name_in_folder(folder, name);
      if (spelt != name) {
        opened = folder_handle(::openat(folder, spelt.c_str(), kFolderFlags));
        err = errno;
      }
    }
    ec = opened ? std::error_code() : error_at(folder, spelt, err, spelt);
    return opened;
  });
}

folder_handle create_folder_at(int folder, const std::string& name, perms prms, bool& made, std::error_code& ec) noexcept {
  made = false;
  if (::mkdirat(folder, name.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST) return open_folder_at(folder, name, ec);
    ec = error_at(folder, name, err, name);
    return {};
  }
  made = true;
  // The bits are set on the folder just made, through its own descriptor, free of the umask.
  folder_handle opened(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened || ::fchmod(opened.get(), static_cast<mode_t>(prms) & 07777) != 0) {
    ec = error_at(folder, name, errno, name);
    return {};
  }
  ec.clear();
  return opened;
}

folder_handle create_directories_no_follow(const path& p, perms prms, std::error_code& ec,
                                           const std::function<void(const path&)>& before_making,
                                           std::vector<path>* made) {
  try {
    folder_handle folder = open_folder_no_follow(p.root_path(), ec);
    path walked = p.root_path();
    const std::string rest = p.relative_path().string();
    for (std::size_t begin = 0; folder && begin < rest.size();) {
      std::size_t end = rest.find_first_of("\\/", begin);
      if (end == std::string::npos) end = rest.size();
      const std::string name = rest.substr(begin, end - begin);
      begin = end + 1;
      if (name.empty()) continue;
      walked /= path(name);
      folder_handle next = open_folder_at(folder.get(), name, ec);
      if (!next && ec.value() == detail::kErrorFileNotFound) {
        if (before_making) before_making(walked);
        bool fresh = false;
        next = create_folder_at(folder.get(), name, prms, fresh, ec);
        if (next && fresh && made != nullptr) made->push_back(walked);
      }
      folder = std::move(next);
    }
    return folder;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return folder_handle();
  }
}

namespace {

// The regular file `name` in `folder` opened for reading (never blocking: a pipe in its place must
// fail the copy, not wait for a writer), and its status; -1 with `ec` set otherwise.
int open_source_at(int folder, const std::string& name, const std::string& shown, struct stat& st,
                   std::error_code& ec) {
  descriptor source(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.get() < 0) {
    ec = error_at(folder, name, errno, shown);
    return -1;
  }
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = win32_error(detail::kErrorAccessDenied);
    return -1;
  }
  return source.release();
}

// The bits a copy of a file of status `st` gets: ordinary ones only, since a privileged copy must
// never run as its owner for whoever starts it.
mode_t copy_mode(const struct stat& st, perms add) { return (st.st_mode | static_cast<mode_t>(add)) & 0777; }

// Copies the data and gives the copy the bits `mode`. The copy is made with them where it may be
// (the umask or the folder's default ACL may have taken some): they are set only when its status
// says otherwise, a look being cheaper than a change of the file's inode. False with errno on
// failure.
bool fill_copy(int source, const struct stat& st, int target, mode_t mode) {
  // Blocks that cover the whole length leave no room for a hole: no need to ask where they are
  // (two calls more a file, which a tree of small files feels).
  const bool dense = static_cast<off_t>(st.st_blocks) * 512 >= st.st_size;
  const bool copied = dense ? copy_range(source, target, 0, st.st_size) : copy_keeping_holes(source, target, st.st_size);
  if (!copied) return false;
  struct stat made {};
  if (::fstat(target, &made) != 0) return false;
  return (made.st_mode & 07777) == mode || ::fchmod(target, mode) == 0;
}

// The copy a new name gets, `shown` naming both ends in errors.
void copy_into(int from_folder, const std::string& from_name, const std::string& from_shown, int to_folder,
               const std::string& to_name, const std::string& to_shown, perms add, std::error_code& ec) {
  struct stat st {};
  descriptor source(open_source_at(from_folder, from_name, from_shown, st, ec));
  if (source.get() < 0) return;
  // Created here and now: an existing name, a planted link included, is never written through.
  // Never executable before it is whole.
  const mode_t mode = copy_mode(st, add);
  descriptor target(::openat(to_folder, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
  if (target.get() < 0) {
    const int err = errno;
    ec = err == EEXIST ? win32_error(detail::kErrorFileExists) : error_at(to_folder, to_name, err, to_shown);
    return;
  }
  if (!fill_copy(source.get(), st, target.get(), mode)) {
    const int err = errno;
    ::unlinkat(to_folder, to_name.c_str(), 0);
    ec = from_errno(err != 0 ? err : EIO, to_shown);
    return;
  }
  ec.clear();
}

// Whether an entry stands for `name` in `folder`, in any case.
bool name_taken(int folder, const std::string& name) {
  bool taken = false;
  winapi::name_in_folder(folder, name, &taken);
  return taken;
}

}  // namespace

void copy_file_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name, perms add,
                  std::error_code& ec) noexcept {
  out_of_memory_as_error(ec, [&] { copy_into(from_folder, from_name, from_name, to_folder, to_name, to_name, add, ec); });
}

bool copy_file_new_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                      perms add, std::error_code& ec) noexcept {
  return out_of_memory_as_error(ec, [&] {
    ec.clear();
    if (name_taken(to_folder, to_name)) return false;
    struct stat st {};
    descriptor source(open_source_at(from_folder, from_name, from_name, st, ec));
    if (source.get() < 0) return false;
    // Nameless until it is whole: made with its bits.
    const mode_t mode = copy_mode(st, add);
    descriptor target(::openat(to_folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (target.get() < 0) return false;  // no unnamed files here: staged instead
    if (!fill_copy(source.get(), st, target.get(), mode)) {
      ec = from_errno(errno != 0 ? errno : EIO, to_name);
      return false;
    }
    // A new name only: whatever took it meanwhile, a link included, is left alone and never
    // followed. The descriptor form needs a capability the /proc form does without.
    if (::linkat(target.get(), "", to_folder, to_name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(target.get());
    if (::linkat(AT_FDCWD, self.c_str(), to_folder, to_name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    // Taken meanwhile, or no /proc to link through: staged instead.
    if (errno != EEXIST && errno != ENOENT) ec = error_at(to_folder, to_name, errno, to_name);
    return false;
  });
}

bool copy_file_in_new_folder_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                                perms add, std::error_code& ec) noexcept {
  return out_of_memory_as_error(ec, [&] {
    copy_into(from_folder, from_name, from_name, to_folder, to_name, to_name, add, ec);
    if (ec != win32_error(detail::kErrorFileExists)) return !ec;
    ec.clear();  // taken
    return false;
  });
}

bool copy_file_in_place_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                           perms add, std::error_code& ec) noexcept {
  return out_of_memory_as_error(ec, [&] {
    ec.clear();
    if (name_taken(to_folder, to_name)) return false;
    return copy_file_in_new_folder_at(from_folder, from_name, to_folder, to_name, add, ec);
  });
}

void copy_symlink_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                     std::error_code& ec) noexcept {
  out_of_memory_as_error(ec, [&] {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(from_folder, from_name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      ec = n < 0 ? from_errno(errno, from_name) : win32_error(detail::kErrorFilenameTooLong);
      return;
    }
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to_folder, to_name.c_str()) != 0) {
      ec = errno == EEXIST ? win32_error(detail::kErrorFileExists) : from_errno(errno, to_name);
      return;
    }
    ec.clear();
  });
}

std::string rename_at(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                      std::error_code& ec) noexcept {
  return out_of_memory_as_error(ec, [&] {
    std::string spelt = winapi::name_in_folder(to_folder, to_name);
    if (::renameat(from_folder, from_name.c_str(), to_folder, spelt.c_str()) != 0) {
      ec = from_errno(errno, spelt);
      return std::string();
    }
    ec.clear();
    return spelt;
  });
}

}  // namespace qorv::filesystem
