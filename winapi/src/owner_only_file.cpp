// Files of the stand-in that no uid but their owner may open.
#include "owner_only_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "descriptors/descriptor.h"
#include "descriptors/folder_listing.h"

namespace qorv::winapi::detail {

bool ours(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()); }

namespace {

constexpr const char* kReplaceLock = ".replace.lock";

// Looks at `name` (made when `create`): 0 with `present` and `st` set, else errno.
int look_at_owned(int folder, const std::string& name, bool create, bool& present, struct stat& st) {
  present = false;
  const descriptors::descriptor fd(
      ::openat(folder, name.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return !create && errno == ENOENT ? 0 : errno;
  int error = ::fstat(fd.get(), &st) == 0 ? 0 : errno;
  if (error == 0 && !ours(st)) error = EINVAL;
  // A file the owner alone may open but not read and write (made under a narrow umask) is given
  // both: only the owner's bits change.
  if (error == 0 && (st.st_mode & 077) == 0 && (st.st_mode & 0600) != 0600 && st.st_uid == ::geteuid() &&
      ::fchmod(fd.get(), (st.st_mode & 07700) | 0600) != 0)
    error = errno;
  present = error == 0;
  return error;
}

bool open_to_other_uids(const struct stat& st) { return (st.st_mode & 077) != 0; }

// Writes all of `source` to `target`: 0 or errno.
int copy_all_bytes(int source, int target) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(source, buffer, sizeof(buffer));
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(target, buffer + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return written < 0 ? errno : EIO;
      done += written;
    }
  }
}

// Puts a 0600 copy of `name` (ours, open to others) in its place; the old file keeps no name.
int replace_with_copy(int folder, const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const descriptors::descriptor source(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return errno;
  struct stat st {};
  int error = ::fstat(source.get(), &st) == 0 ? 0 : errno;
  // A file of root's that a process of another owner may read is not its to replace.
  if (error == 0 && (!ours(st) || st.st_uid != ::geteuid())) error = ours(st) ? EPERM : EINVAL;
  const std::string fresh =
      name + ".replace-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  descriptors::descriptor target;
  if (error == 0) {
    target.reset(::openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) error = errno;
    else if (::fchmod(target.get(), 0600) != 0) error = errno;  // whatever the umask
  }
  if (error == 0) error = copy_all_bytes(source.get(), target.get());
  // What a store held must outlive a crash right after the rename.
  if (error == 0 && ::fsync(target.get()) != 0) error = errno;
  const bool made = static_cast<bool>(target);
  if (!target.close() && error == 0) error = errno;
  if (error == 0 && ::renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0 && made) ::unlinkat(folder, fresh.c_str(), 0);
  return error;
}

// Who holds a file open or mapped, as /proc shows it.
struct Holders {
  bool trusted = false;  // a process of root or of this uid other than the caller's own look
  bool other = false;    // a process of another uid, or one whose descriptors this uid may not see
};

// The process `pid`'s uids (real, effective, saved, file system) all root's or this uid's; false
// when gone.
bool uids_of(int pid_folder, bool& trusted) {
  char text[4096];
  ssize_t n = -1;
  if (const descriptors::descriptor fd(::openat(pid_folder, "status", O_RDONLY | O_CLOEXEC)); fd)
    n = ::read(fd.get(), text, sizeof(text) - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  if (line == nullptr) return false;
  char* at = const_cast<char*>(line) + 5;
  trusted = true;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(at, &end, 10);
    if (end == at) return false;
    if (uid != 0 && uid != ::geteuid()) trusted = false;
    at = end;
  }
  return true;
}

// Whether a descriptor in the folder `fds` other than `skip` is the file: 1, 0 none, -1 unseen.
int holds_by_descriptor(int pid_folder, dev_t dev, ino_t ino, int skip) {
  descriptors::descriptor folder(::openat(pid_folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno == ENOENT ? 0 : -1;
  const descriptors::folder_listing fds(std::move(folder));
  if (!fds) return -1;
  int found = 0;
  while (const dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == skip) continue;
    struct stat st {};
    if (::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
      found = 1;
      break;
    }
  }
  return found;
}

// Whether the process maps the file (a descriptor closed after mmap still holds it): 1, 0, -1.
int holds_by_mapping(int pid_folder, dev_t dev, ino_t ino) {
  descriptors::descriptor fd(::openat(pid_folder, "maps", O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? 0 : -1;
  const descriptors::c_stream maps(::fdopen(fd.get(), "r"));
  if (!maps) return -1;
  fd.release();  // the stream's from here
  int found = 0;
  char line[4352];
  while (found == 0 && std::fgets(line, sizeof(line), maps.get()) != nullptr) {
    unsigned int major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major_number, &minor_number, &inode) == 3 &&
        inode == static_cast<unsigned long long>(ino) && major_number == major(dev) && minor_number == minor(dev))
      found = 1;
  }
  return found;
}

// Every process that holds the file `st` names, but the descriptor `skip` of this process.
Holders find_holders(const struct stat& st, int skip) {
  Holders holders;
  const descriptors::folder_listing proc(::opendir("/proc"));
  if (!proc) {
    holders.other = true;  // nothing seen is nothing known
    return holders;
  }
  const int self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const descriptors::descriptor folder(::openat(::dirfd(proc.get()), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) continue;
    bool trusted = false;
    if (uids_of(folder.get(), trusted)) {
      int holds = holds_by_descriptor(folder.get(), st.st_dev, st.st_ino, pid == self ? skip : -1);
      // A process of root's whose mappings are hidden (an init of another namespace) is judged by
      // its descriptors: the stores' files are mapped only while a connection keeps them open.
      if (holds == 0) holds = holds_by_mapping(folder.get(), st.st_dev, st.st_ino);
      if (holds < 0 && trusted) holds = 0;
      if (holds < 0 || (holds > 0 && !trusted)) holders.other = true;
      else if (holds > 0) holders.trusted = true;
    }
  }
  return holders;
}

// Narrows `name` (ours, open to others) in place, so that a process of root's or this uid's that
// has it open goes on writing into the file that keeps the name. Only when another uid's process
// may hold it is it replaced by a copy (what she holds then reaches nothing in use); when a process
// of ours holds it too, the copy would take its later writes from it, so it is refused (EBUSY) and
// left as it was, for a later open to narrow once that process is gone.
int narrow(int folder, const std::string& name) {
  const descriptors::descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  int error = ::fstat(fd.get(), &st) == 0 ? 0 : errno;
  if (error == 0 && (!ours(st) || st.st_uid != ::geteuid())) error = ours(st) ? EPERM : EINVAL;
  // Narrowed first: whoever opens it from now on is root or its owner, so the holders looked at
  // next are all there are.
  if (error == 0 && ::fchmod(fd.get(), (st.st_mode & 07700) | 0600) != 0) error = errno;
  if (error != 0) return error;
  const Holders holders = find_holders(st, fd.get());
  if (holders.other && holders.trusted) {
    error = ::fchmod(fd.get(), st.st_mode & 07777) == 0 ? EBUSY : errno;
  } else if (holders.other) {
    error = replace_with_copy(folder, name);
  }
  return error;
}

// The lock that orders replacements, held while the descriptor stays open; none with errno.
descriptors::descriptor lock_replacing(int lock_folder) {
  descriptors::descriptor fd(::openat(lock_folder, kReplaceLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fd;
  struct stat st {};
  // Another uid's lock, or one she may open, is never waited on: she could hold it for ever.
  if (::fstat(fd.get(), &st) != 0 || !ours(st) || open_to_other_uids(st)) {
    fd.reset();
    errno = EINVAL;
    return fd;
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    fd.reset();
    errno = error;
    return fd;
  }
  return fd;
}

}  // namespace

int keep_owner_only(int folder, const std::string& name, bool create, int lock_folder) {
  bool present = false;
  struct stat st {};
  int error = look_at_owned(folder, name, create, present, st);
  if (error != 0 || !present || !open_to_other_uids(st)) return error;
  const descriptors::descriptor lock = lock_replacing(lock_folder);
  if (!lock) return errno;
  // Looked at again under the lock: another process may have replaced it meanwhile.
  error = look_at_owned(folder, name, false, present, st);
  if (error == 0 && present && open_to_other_uids(st)) error = narrow(folder, name);
  return error;
}

}  // namespace qorv::winapi::detail
