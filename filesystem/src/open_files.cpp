#include "filesystem/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "filesystem/operations.h"
#include "native.h"

namespace qorv::filesystem {

bool link_opened_file(const path& source, const path& name) {
  std::string from;
  std::string entry;
  try {
    from = detail::to_linux(source);
    entry = detail::to_linux(name);
  } catch (const std::exception&) {
    return false;
  }
  const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool linked = false;
  std::string temp;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) == 0) {
    // The opened file itself is linked, whatever its name points to by now.
    const std::string opened = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 8 && !linked; ++attempt) {
      temp = entry + "." + unique_path("%%%%%%").string();
      linked = ::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!linked && errno != EEXIST) break;
    }
  }
  ::close(fd);
  if (!linked) return false;
  if (::rename(temp.c_str(), entry.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

owned_file read_owned_file(const path& p, std::string& text, std::string& why) {
  std::string linux_path;
  try {
    linux_path = detail::to_linux(p);
  } catch (const std::exception& e) {
    why = e.what();
    return owned_file::failed;
  }
  const int fd = ::open(linux_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return owned_file::absent;
    why = std::strerror(err);
    return owned_file::failed;
  }
  struct stat info {};
  owned_file result = owned_file::untrusted;
  if (::fstat(fd, &info) != 0) {
    why = std::strerror(errno);
    result = owned_file::failed;
  } else if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
  } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    why = "owned by another user (uid " + std::to_string(info.st_uid) + ")";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    why = std::string("writable by group or others (mode ") + mode + ")";
  } else {
    result = owned_file::read;
    text.clear();
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        why = std::strerror(errno);
        result = owned_file::failed;
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

range_copy copy_range(std::FILE* in, std::FILE* out, std::uint64_t n, std::error_code& ec) noexcept {
  ec.clear();
  // Both C streams give way to their descriptors: the writer's pending bytes go out first, and the
  // reader's position is where its next byte would come from.
  if (std::fflush(out) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return range_copy::failed;
  }
  const long start = std::ftell(in);
  if (start < 0) {
    ec = std::error_code(errno, std::generic_category());
    return range_copy::failed_seek;
  }
  off_t from = static_cast<off_t>(start);
  std::uint64_t left = n;
  range_copy result = range_copy::copied;
  while (left != 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    const ssize_t copied = ::copy_file_range(::fileno(in), &from, ::fileno(out), nullptr, chunk, 0);
    if (copied < 0) {
      const int err = errno;
      // Nothing copied yet: these say the files cannot be copied this way, not that they failed.
      if (left == n && (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF))
        return range_copy::unsupported;
      ec = std::error_code(err, std::generic_category());
      return range_copy::failed;
    }
    if (copied == 0) {
      result = range_copy::short_source;
      break;
    }
    left -= static_cast<std::uint64_t>(copied);
  }
  if (std::fseek(in, static_cast<long>(from), SEEK_SET) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return range_copy::failed_seek;
  }
  return result;
}

bool write_all(int fd, const char* data, std::size_t size) noexcept {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_data(int fd) noexcept { return ::fsync(fd) == 0; }

void close_descriptor(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

std::FILE* stream_of(int fd, const char* mode) noexcept {
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) ::close(fd);
  return stream;
}

}  // namespace qorv::filesystem
