// The layer's boundary to Linux: Windows paths to Linux paths, Linux errors to the platform's.
#include "native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "descriptors/descriptor.h"
#include "filesystem/filesystem_error.h"
#include "winapi/path_mapping.h"

namespace qorv::filesystem::detail {

// Leaves errno as it found it: callers name the path of a failed call in the same expression that
// reads that call's errno, and the mapping may look into folders.
std::string to_linux(const path& p) {
  const int saved = errno;
  std::string linux_path = qorv::winapi::to_linux_path(std::wstring_view(p.wstring()));
  errno = saved;
  return linux_path;
}

path from_linux(const std::string& linux_path) { return path(qorv::winapi::to_windows_path(linux_path)); }

std::error_code win32_error(int code) noexcept { return platform_error(code); }

std::error_code from_errno(int err, const std::string& linux_path) noexcept {
  switch (err) {
    case 0:
      return {};
    case ENOENT: {
      // The platform says "path not found" when a folder on the way is missing.
      const std::size_t slash = linux_path.find_last_of('/');
      if (slash != std::string::npos && slash != 0) {
        struct stat st {};
        const std::string folder = linux_path.substr(0, slash);
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return win32_error(kErrorPathNotFound);
      }
      return win32_error(kErrorFileNotFound);
    }
    case ENOTDIR:
      return win32_error(kErrorPathNotFound);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return win32_error(kErrorAccessDenied);
    case EEXIST:
      return win32_error(kErrorAlreadyExists);
    case ENOTEMPTY:
      return win32_error(kErrorDirNotEmpty);
    case EBUSY:
    case ETXTBSY:
      return win32_error(kErrorSharingViolation);
    case ENOSPC:
    case EDQUOT:
      return win32_error(kErrorDiskFull);
    case ENAMETOOLONG:
      return win32_error(kErrorFilenameTooLong);
    case EINVAL:
      return win32_error(kErrorInvalidParameter);
    case EXDEV:
      return win32_error(kErrorNotSameDevice);
    case ELOOP:
      return win32_error(kErrorCantResolveFilename);
    case ENOMEM:
      return win32_error(kErrorNotEnoughMemory);
    case EMFILE:
    case ENFILE:
      return win32_error(4);  // too many open files
    case EBADF:
      return win32_error(6);  // invalid handle
    case EIO:
      return win32_error(1117);  // I/O device error
    case EFBIG:
      return win32_error(223);  // file too large
    case ENOTSUP:
      return win32_error(kErrorNotSupported);
    default:
      return win32_error(kErrorNotSupported);
  }
}

std::error_code from_std(const std::error_code& ec, const std::string& linux_path) noexcept {
  if (!ec) return {};
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value(), linux_path);
  }
  return ec;
}

namespace {

// The umask from the "Umask:" line of the process's status; `otherwise` when it cannot be read.
unsigned read_umask(unsigned otherwise) noexcept {
  const descriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status) return otherwise;
  // The line comes early (the fifth or so); one read of 4 KiB holds it.
  char buffer[4096];
  ssize_t got = 0;
  do {
    got = ::read(status.get(), buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return otherwise;
  buffer[got] = '\0';
  constexpr const char* kKey = "\nUmask:";
  const char* line = std::strstr(buffer, kKey);
  if (line == nullptr) return otherwise;
  const char* digits = line + std::strlen(kKey);
  char* end = nullptr;
  const unsigned long mask = std::strtoul(digits, &end, 8);
  return end == digits || mask > 0777 ? otherwise : static_cast<unsigned>(mask);
}

}  // namespace

unsigned process_umask() noexcept {
  const int saved = errno;
  const unsigned mask = read_umask(077);
  errno = saved;
  return mask;
}

file_type type_of_mode(unsigned mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFREG: return file_type::regular;
    case S_IFDIR: return file_type::directory;
    case S_IFLNK: return file_type::symlink;
    case S_IFBLK: return file_type::block;
    case S_IFCHR: return file_type::character;
    case S_IFIFO: return file_type::fifo;
    case S_IFSOCK: return file_type::socket;
    default: return file_type::unknown;
  }
}

bool is_absent(const std::error_code& ec) noexcept {
  if (ec.category() != platform_category()) return false;
  switch (ec.value()) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorInvalidName:
    case 15:   // invalid drive
    case 21:   // device not ready
    case kErrorInvalidParameter:
    case 161:  // bad path name
    case 53:   // bad network path
    case 67:   // bad network name
      return true;
    default:
      return false;
  }
}

std::string error_message(const char* operation, const path& p1, const path& p2, const std::error_code& ec) {
  std::string text = operation;
  text += ": ";
  text += error_text(ec);
  if (!p1.empty()) text += " [" + p1.string() + "]";
  if (!p2.empty()) text += " [" + p2.string() + "]";
  return text;
}

void throw_error(const char* operation, const path& p1, const path& p2, const std::error_code& ec) {
  throw filesystem_error(error_message(operation, p1, p2, ec), p1, p2, ec);
}

void throw_error(const char* operation, const path& p1, const std::error_code& ec) {
  throw filesystem_error(error_message(operation, p1, path(), ec), p1, ec);
}

}  // namespace qorv::filesystem::detail
