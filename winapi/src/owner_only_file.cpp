#include "owner_only_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qorv::winapi::detail {

bool ours(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()); }

namespace {

constexpr const char* kReplaceLock = ".replace.lock";

// Looks at `name` (made when `create`): 0 with `present` and `st` set, else errno.
int look_at_owned(int folder, const std::string& name, bool create, bool& present, struct stat& st) {
  present = false;
  const int fd = ::openat(folder, name.c_str(),
                          (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return !create && errno == ENOENT ? 0 : errno;
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0 && !ours(st)) error = EINVAL;
  // A file the owner alone may open but not read and write (made under a narrow umask) is given
  // both: only the owner's bits change.
  if (error == 0 && (st.st_mode & 077) == 0 && (st.st_mode & 0600) != 0600 && st.st_uid == ::geteuid() &&
      ::fchmod(fd, (st.st_mode & 07700) | 0600) != 0)
    error = errno;
  ::close(fd);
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
  const int source = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return errno;
  struct stat st {};
  int error = ::fstat(source, &st) == 0 ? 0 : errno;
  // A file of root's that a process of another owner may read is not its to replace.
  if (error == 0 && (!ours(st) || st.st_uid != ::geteuid())) error = ours(st) ? EPERM : EINVAL;
  const std::string fresh =
      name + ".replace-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int target = -1;
  if (error == 0) {
    target = ::openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0) error = errno;
    else if (::fchmod(target, 0600) != 0) error = errno;  // whatever the umask
  }
  if (error == 0) error = copy_all_bytes(source, target);
  // What a store held must outlive a crash right after the rename.
  if (error == 0 && ::fsync(target) != 0) error = errno;
  if (target >= 0 && ::close(target) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0 && target >= 0) ::unlinkat(folder, fresh.c_str(), 0);
  ::close(source);
  return error;
}

// The lock that orders replacements, held while the descriptor stays open; -1 with errno.
int lock_replacing(int lock_folder) {
  const int fd = ::openat(lock_folder, kReplaceLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // Another uid's lock, or one she may open, is never waited on: she could hold it for ever.
  if (::fstat(fd, &st) != 0 || !ours(st) || open_to_other_uids(st)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int keep_owner_only(int folder, const std::string& name, bool create, int lock_folder) {
  bool present = false;
  struct stat st {};
  int error = look_at_owned(folder, name, create, present, st);
  if (error != 0 || !present || !open_to_other_uids(st)) return error;
  const int lock = lock_replacing(lock_folder);
  if (lock < 0) return errno;
  // Looked at again under the lock: another process may have replaced it meanwhile.
  error = look_at_owned(folder, name, false, present, st);
  if (error == 0 && present && open_to_other_uids(st)) error = replace_with_copy(folder, name);
  ::close(lock);
  return error;
}

}  // namespace qorv::winapi::detail
