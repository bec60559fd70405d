// What callers above the file layer do with a file they already hold open.
#include "filesystem/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "native.h"
#include "winapi/path_mapping.h"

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
  // Not blocking: a FIFO at the source's name must not hold the caller before the type is judged.
  const descriptor opened_file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened_file) return false;
  const int fd = opened_file.get();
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
  if (!linked) return false;
  if (::rename(temp.c_str(), entry.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the opened entry cannot have been written by root or this user alone; empty when it can.
// Only its owner and the mode bits are judged for a folder; a file must also have no second name
// (one could be another user's, made by a hard link). None at all is the file an honest writer's
// rename replaced since it was opened.
std::string untrusted_reason(const struct stat& info, bool folder) {
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return folder ? "not a folder" : "not a regular file";
  const std::string what = folder ? "its folder is " : "";
  if (info.st_uid != 0 && info.st_uid != ::geteuid())
    return what + "owned by another user (uid " + std::to_string(info.st_uid) + ")";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return what + "writable by group or others (mode " + mode_text(info.st_mode) + ")";
  if (!folder && !detail::no_second_name(info.st_nlink)) return "it has " + std::to_string(info.st_nlink) + " names";
  return {};
}

}  // namespace

owned_file read_owned_file(const path& p, std::uint64_t limit, std::string& text, std::string& why) {
  text.clear();
  why.clear();
  std::error_code ec;
  const folder_handle folder = open_folder_no_follow(p.parent_path(), ec);
  if (!folder) {
    if (ec.value() == detail::kErrorFileNotFound || ec.value() == detail::kErrorPathNotFound ||
        ec.value() == detail::kErrorDirectory)
      return owned_file::absent;
    why = ec.value() == kErrorReparsePointEncountered ? "a link on the way to it" : error_text(ec);
    return ec.value() == kErrorReparsePointEncountered ? owned_file::untrusted : owned_file::failed;
  }
  std::string name = p.filename().string();
  if (!is_single_name(name)) {
    why = "not a file name";
    return owned_file::failed;
  }
  descriptor fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    bool found = false;
    name = winapi::name_in_folder(folder.get(), name, &found);
    if (!found) return owned_file::absent;
    fd.reset(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return owned_file::absent;
    why = err == ELOOP ? "a link" : std::strerror(err);
    return err == ELOOP ? owned_file::untrusted : owned_file::failed;
  }
  // Nobody else may have named the file: its folder is root's or this user's and nobody else's to
  // change, and it was reached without following anything. Judged once a file is there, so that a
  // missing file in a shared folder is only missing.
  struct stat info {};
  owned_file result = owned_file::untrusted;
  if (::fstat(folder.get(), &info) != 0) {
    why = std::strerror(errno);
    result = owned_file::failed;
  } else if (why = untrusted_reason(info, true); !why.empty()) {
  } else if (::fstat(fd.get(), &info) != 0) {
    why = std::strerror(errno);
    result = owned_file::failed;
  } else if (why = untrusted_reason(info, false); !why.empty()) {
  } else if (static_cast<std::uint64_t>(info.st_size) > limit) {
    why = "larger than " + std::to_string(limit) + " bytes (" + std::to_string(info.st_size) + ")";
  } else {
    result = owned_file::read;
    // One byte past the bound tells a file that grew since it was looked at.
    char buffer[8192];
    while (result == owned_file::read) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) {
          why = "larger than " + std::to_string(limit) + " bytes";
          result = owned_file::untrusted;
        }
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        why = std::strerror(errno);
        result = owned_file::failed;
      }
    }
    if (result != owned_file::read) text.clear();
  }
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

}  // namespace qorv::filesystem
