// Files and folders opened by name.
#include "winapi/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "descriptors/descriptor.h"
#include "file_object.h"
#include "handle_table.h"
#include "open_without_waiting.h"
#include "process_object.h"
#include "text.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"
#include "winapi/security_descriptor.h"

using namespace qorv::winapi::detail;
using qorv::descriptors::descriptor;

namespace {

// Opens, creates, describes and renames files by Windows path on top of Linux descriptors.
// CreateFileW takes a path through map_path and split_path, then opens the folder first and the
// item relative to it; both descriptors and the name end up in a FileObject in the handle table.
// GetFileInformationByHandle and SetFileInformationByHandle start from that object, and
// file_descriptor lends its descriptor to other code. System failures are turned into Windows
// error numbers by error_of, where errno values without a case become ERROR_INVALID_PARAMETER.
DWORD error_of(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Sets the last error itself, so callers just return on false. Trailing slashes go, because
// split_path would otherwise find an empty name: /a/b/ becomes /a/b.
bool map_path(LPCWSTR windows_path, std::string& out) {
  if (windows_path == nullptr || *windows_path == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  try {
    out = qorv::winapi::to_linux_path(std::wstring_view(windows_path));
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return true;
}

// /etc/hosts splits into /etc and hosts, /etc into / and etc, and a bare name belongs to the
// current folder.
void split_path(const std::string& path, std::string& folder, std::string& name) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

void put_time(FILETIME& out, const struct timespec& t) {
  // FILETIME counts 100 ns steps from an epoch before the Unix one: 1 s and 500 ns become 10000005
  // plus the offset.
  const unsigned long long value =
      static_cast<unsigned long long>(t.tv_sec) * 10000000ull + static_cast<unsigned long long>(t.tv_nsec) / 100 +
      116444736000000000ull;
  out.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFull);
  out.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD creation, DWORD flags, HANDLE template_file) {
  if (file_name != nullptr) {
    // Pipe names do not stand for files on disk, so they go to CreateFileA before any path
    // mapping.
    const std::string narrow = to_utf8(file_name);
    if (!qorv::winapi::pipe_name_of_path(narrow).empty())
      return CreateFileA(narrow.c_str(), access, share_mode, attributes, creation, flags, template_file);
  }
  std::string path;
  if (!map_path(file_name, path)) return INVALID_HANDLE_VALUE;
  std::string folder, name;
  split_path(path, folder, name);
  descriptor parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    // ENOENT here means that the folder is missing, not the file, hence the separate error.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_of(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  const bool no_follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  struct stat st {};
  // Without no_follow a link is judged by its target, so a link to a folder takes the folder
  // branch and a dangling one counts as not existing.
  const bool exists = ::fstatat(parent.get(), name.c_str(), &st, no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  descriptor fd;
  if (exists && no_follow && S_ISLNK(st.st_mode)) {
    if (creation == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
    // O_PATH with O_NOFOLLOW yields a descriptor for the link itself; without O_PATH the open
    // would fail with ELOOP.
    fd.reset(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } else if (exists && S_ISDIR(st.st_mode)) {
    if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) return fail(ERROR_ACCESS_DENIED);
    if (creation == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
    if (creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING) return fail(ERROR_ACCESS_DENIED);
    fd.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  } else {
    const bool reads = (access & (GENERIC_READ | GENERIC_ALL | 0x1)) != 0;
    const bool writes = (access & (GENERIC_WRITE | GENERIC_ALL | 0x2 | 0x4)) != 0;
    int open_flags = O_CLOEXEC | (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY);
    if (no_follow) open_flags |= O_NOFOLLOW;
    switch (creation) {
      case CREATE_NEW: open_flags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: open_flags |= O_CREAT | O_TRUNC; break;
      case OPEN_EXISTING: break;
      case OPEN_ALWAYS: open_flags |= O_CREAT; break;
      case TRUNCATE_EXISTING: open_flags |= O_TRUNC; break;
      default: return fail(ERROR_INVALID_PARAMETER);
    }
    // Truncation needs write access: CREATE_ALWAYS with GENERIC_READ alone stops here, before the
    // file is touched.
    if ((open_flags & O_ACCMODE) == O_RDONLY && (open_flags & O_TRUNC)) return fail(ERROR_INVALID_PARAMETER);
    fd = open_without_waiting(parent.get(), name.c_str(), open_flags, 0666);
    if (!fd && errno == EEXIST) return fail(ERROR_FILE_EXISTS);
    // Success also sets the last error, so a caller holding a valid handle can tell a file that
    // was already there from a new one.
    if (fd && creation == CREATE_ALWAYS && exists) SetLastError(ERROR_ALREADY_EXISTS);
    else if (fd && creation == OPEN_ALWAYS && exists) SetLastError(ERROR_ALREADY_EXISTS);
    else if (fd) SetLastError(ERROR_SUCCESS);
  }
  if (!fd) return fail(error_of(errno));
  // Both descriptors move into the object, which keeps the folder open so that a later rename can
  // find the item by its name there.
  return HandleTable::instance().insert(std::make_shared<FileObject>(std::move(fd), std::move(parent), name), access, 0);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR windows_path, LPSECURITY_ATTRIBUTES attributes) {
  std::string path;
  if (!map_path(windows_path, path)) return FALSE;
  if (::mkdir(path.c_str(), 0777) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_of(errno));
    return FALSE;
  }
  if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr &&
      !qorv::winapi::store_file_descriptor(path, attributes->lpSecurityDescriptor)) {
    // A folder whose security descriptor cannot be stored is removed again, and the error is saved
    // first so that the caller gets the reason the store failed.
    const DWORD error = GetLastError();
    ::rmdir(path.c_str());
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  auto object = handle_object<FileObject>(file);
  if (!object) return FALSE;
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st {};
  if (::fstat(object->fd(), &st) != 0) {
    SetLastError(error_of(errno));
    return FALSE;
  }
  std::memset(information, 0, sizeof(*information));
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  // Only the owner's write bit counts: a file of mode 0444 is read-only, one of mode 0200 is not.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  information->dwFileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  put_time(information->ftCreationTime, st.st_ctim);
  put_time(information->ftLastAccessTime, st.st_atim);
  put_time(information->ftLastWriteTime, st.st_mtim);
  information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  information->nFileSizeHigh = static_cast<DWORD>(static_cast<unsigned long long>(st.st_size) >> 32);
  information->nFileSizeLow = static_cast<DWORD>(st.st_size & 0xFFFFFFFF);
  information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(static_cast<unsigned long long>(st.st_ino) >> 32);
  information->nFileIndexLow = static_cast<DWORD>(st.st_ino & 0xFFFFFFFF);
  return TRUE;
}

BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS information_class, LPVOID information,
                                       DWORD bytes) {
  auto object = handle_object<FileObject>(file);
  if (!object) return FALSE;
  if (information_class != FileRenameInfo) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto* rename = static_cast<const FILE_RENAME_INFO*>(information);
  const size_t header = offsetof(FILE_RENAME_INFO, FileName);
  // The order matters: bytes is compared with header before the unsigned subtraction, which would
  // otherwise wrap to a huge limit. FileNameLength counts bytes, so it must be a multiple of the
  // character size.
  if (rename == nullptr || bytes < header || rename->FileNameLength % sizeof(WCHAR) != 0 ||
      rename->FileNameLength > bytes - header || rename->FileNameLength == 0 || rename->RootDirectory != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring target_name(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
  std::string target;
  if (!map_path(target_name.c_str(), target)) return FALSE;
  // The name must still lead to the opened item.
  struct stat opened {}, named {};
  // Device and inode together identify an item, so a name that now leads to another one is
  // refused. The name is not followed, so a handle on a link matches the link itself, while a file
  // opened through a link does not match.
  if (::fstat(object->fd(), &opened) != 0 ||
      ::fstatat(object->parent_fd(), object->name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string folder, name;
  split_path(target, folder, name);
  const descriptor target_parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!target_parent) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_of(errno));
    return FALSE;
  }
  // With RENAME_NOREPLACE the kernel checks for an existing target and renames in one step,
  // failing with EEXIST if there is one.
  const unsigned flags = rename->ReplaceIfExists ? 0u : static_cast<unsigned>(RENAME_NOREPLACE);
  const int rc = ::renameat2(object->parent_fd(), object->name().c_str(), target_parent.get(), name.c_str(), flags);
  const int e = errno;
  if (rc != 0) {
    SetLastError(e == EEXIST ? ERROR_ALREADY_EXISTS : error_of(e));
    return FALSE;
  }
  return TRUE;
}

namespace qorv::winapi {

// The object keeps ownership, so the caller must not close the descriptor or use it after the
// object is gone. The result is -1 when the handle gives no FileObject.
int file_descriptor(HANDLE file) {
  auto object = handle_object<FileObject>(file);
  return object ? object->fd() : -1;
}

}  // namespace qorv::winapi

namespace qorv::winapi::detail {

descriptors::descriptor open_without_waiting(int folder, const char* name, int flags, unsigned mode) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; opened for writing alone
  // with no reader, it fails at once with ENXIO.
  descriptors::descriptor fd(::openat(folder, name, flags | O_NONBLOCK, static_cast<mode_t>(mode)));
  // The flag is taken off again so that later reads and writes wait as usual, unless the caller
  // asked for it. If that fails, the descriptor is dropped and the result is empty.
  if (fd && (flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) fd.reset();
  }
  return fd;
}

}  // namespace qorv::winapi::detail
