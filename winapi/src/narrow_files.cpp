// The narrow (ANSI) file calls.
#include "winapi/narrow_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "descriptors/folder_listing.h"
#include "open_without_waiting.h"
#include "text.h"
#include "wildcard.h"
#include "winapi/path_mapping.h"
#include "winapi/process.h"
#include "winapi/security_descriptor.h"

namespace {

using qorv::winapi::detail::from_utf8;
using qorv::winapi::detail::upcase;
using qorv::winapi::detail::wildcard_match;
using qorv::descriptors::descriptor;

// Carries out narrow Windows file calls with POSIX ones, after translating names through the path
// mapping. A search takes a sorted snapshot of the matching names; the handle is a pointer to that
// state, registered in a set under one mutex until FindClose. Files opened by _fsopen are plain
// stdio streams in binary mode, while text mode goes through cookie callbacks that convert line
// ends. The Windows calls report failures through SetLastError, and _fsopen through errno.
DWORD error_from_errno(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Counts 100 ns steps from 1601, which lies 11644473600 seconds before 1970. One second and 250 ns
// after 1970 began gives 116444736010000002, the last 50 ns being dropped. For earlier times the
// unsigned sum wraps back to the right value.
FILETIME filetime(const timespec& t) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(t.tv_sec) + 11644473600ull) * 10000000ull +
                          static_cast<ULONGLONG>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

// One running search. next is the index of the first name not yet tried, and names keeps its order
// and contents once the handle exists.
struct FindState {
  std::string folder;  // Linux path
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Guards the set of searches and also the position inside each registered one.
std::mutex& finds_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<FindState*>& finds() {
  static std::set<FindState*> set;
  return set;
}

// Returns false and leaves data untouched when the entry cannot be examined, for example because
// it was deleted after the listing; callers then move on to the next name.
bool fill(const FindState& state, const std::string& name, LPWIN32_FIND_DATAA data) {
  const std::string path = state.folder + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::memset(data, 0, sizeof(*data));
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // A link to a folder is listed as the platform lists one: a folder that is a reparse point.
    struct stat target {};
    // lstat described the link itself, so a second call follows it. A dangling link fails here and
    // stays a reparse point without the folder attribute.
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  // ARCHIVE is used only when no other attribute applies, so the field is never 0.
  if (attributes == 0) attributes = FILE_ATTRIBUTE_ARCHIVE;
  data->dwFileAttributes = attributes;
  // stat gives no creation time; the inode's last change time is reported in its place.
  data->ftCreationTime = filetime(st.st_ctim);
  data->ftLastAccessTime = filetime(st.st_atim);
  data->ftLastWriteTime = filetime(st.st_mtim);
  // A file of 5368709120 bytes gives high 1 and low 1073741824.
  data->nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(st.st_size) >> 32);
  data->nFileSizeLow = static_cast<DWORD>(st.st_size & 0xFFFFFFFF);
  // A longer name is cut so that the last byte stays the zero set by memset.
  const std::size_t n = std::min(name.size(), sizeof(data->cFileName) - 1);
  std::memcpy(data->cFileName, name.data(), n);
  return true;
}

// Text-mode streams: "\n" written as "\r\n", "\r\n" read as "\n".
struct TextStream {
  descriptor fd;
  bool pending_cr = false;  // a read ended on '\r'
};

ssize_t write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Puts a '\r' before each '\n', even one that already follows a '\r'. Success returns the caller's
// count and not the expanded one, because stdio compares it with what it handed over: "a\nb"
// writes 4 bytes and returns 3.
ssize_t text_write(void* cookie, const char* data, size_t size) {
  auto* s = static_cast<TextStream*>(cookie);
  std::string out;
  out.reserve(size + size / 16);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') out.push_back('\r');
    out.push_back(data[i]);
  }
  return write_all(s->fd.get(), out.data(), out.size()) < 0 ? -1 : static_cast<ssize_t>(size);
}

// A '\r' is held back until the next character shows whether it belongs to a line end, which may
// take another read: "ab\r" followed by "\nc" comes out as "ab" and then "\nc".
ssize_t text_read(void* cookie, char* buffer, size_t size) {
  auto* s = static_cast<TextStream*>(cookie);
  std::vector<char> raw(size);
  const ssize_t n = ::read(s->fd.get(), raw.data(), size);
  if (n <= 0) {
    // At the end of the file no '\n' can follow any more, so a held '\r' is delivered as an
    // ordinary character.
    if (n == 0 && s->pending_cr && size > 0) {
      s->pending_cr = false;
      buffer[0] = '\r';
      return 1;
    }
    return n;
  }
  std::size_t out = 0;
  for (ssize_t i = 0; i < n; ++i) {
    const char c = raw[static_cast<std::size_t>(i)];
    if (s->pending_cr) {
      s->pending_cr = false;
      // Only the '\r' directly before a '\n' is dropped: "\r\r\n" is read as "\r\n".
      if (c != '\n') buffer[out++] = '\r';
    }
    if (c == '\r') {
      s->pending_cr = true;
      continue;
    }
    buffer[out++] = c;
  }
  return static_cast<ssize_t>(out);
}

int text_close(void* cookie) {
  auto* s = static_cast<TextStream*>(cookie);
  // The stream's close reports the descriptor's (a write's last error shows there).
  const int rc = s->fd.close() ? 0 : -1;
  // Kept across the delete, which might change errno before the caller sees why closing failed.
  const int err = errno;
  delete s;
  errno = err;
  return rc;
}

}  // namespace

// The first of the three variables that is set and not empty wins, and its value is taken as a
// Linux path.
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer) {
  std::string folder = "/tmp";
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      folder = value;
      break;
    }
  }
  std::string text;
  try {
    text = qorv::winapi::detail::to_utf8(qorv::winapi::to_windows_path(folder));
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (text.empty() || text.back() != '\\') text.push_back('\\');
  // Too small a buffer stays untouched and the result is the size needed with the terminator;
  // success returns the length without it. For a text of 5 characters, size 5 returns 6 and size 6
  // returns 5.
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (pattern == nullptr || data == nullptr || *pattern == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string text = pattern;
  const auto slash = text.find_last_of("\\/");
  // The separator stays with the folder, so "C:\*" searches "C:\" and not "C:", which would name a
  // drive without its root.
  const std::string folder_text = slash == std::string::npos ? std::string(".") : text.substr(0, slash + 1);
  const std::wstring name_pattern = from_utf8(slash == std::string::npos ? text : text.substr(slash + 1));
  auto state = std::make_unique<FindState>();
  try {
    state->folder = qorv::winapi::to_linux_path(std::string_view(folder_text));
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  while (state->folder.size() > 1 && state->folder.back() == '/') state->folder.pop_back();
  {
    const qorv::descriptors::folder_listing dir(::opendir(state->folder.c_str()));
    if (!dir) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (wildcard_match(name_pattern, from_utf8(name))) state->names.push_back(name);
    }
  }
  // readdir promises no order; sorting makes the results repeatable.
  std::sort(state->names.begin(), state->names.end());
  while (state->next < state->names.size() && !fill(*state, state->names[state->next], data)) ++state->next;
  // Reached when nothing matched or every match has vanished since. No handle exists yet, and the
  // state is freed on return.
  if (state->next >= state->names.size()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  ++state->next;
  // The lock is needed only from here, since no other thread can know the state before it is
  // registered.
  std::lock_guard<std::mutex> lock(finds_mutex());
  FindState* raw = state.release();
  finds().insert(raw);
  return static_cast<HANDLE>(raw);
}

BOOL WINAPI FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  std::lock_guard<std::mutex> lock(finds_mutex());
  auto* state = static_cast<FindState*>(find);
  // The pointer is looked up before it is used, so a closed or foreign handle is refused without
  // being dereferenced. The lock is held to the end so that FindClose cannot delete the state
  // meanwhile.
  if (!finds().count(state) || data == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  while (state->next < state->names.size()) {
    // The position moves on before the result is known, so a vanished name is not tried again.
    if (fill(*state, state->names[state->next++], data)) return TRUE;
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return FALSE;
}

BOOL WINAPI FindClose(HANDLE find) {
  std::lock_guard<std::mutex> lock(finds_mutex());
  auto* state = static_cast<FindState*>(find);
  // erase returns 0 for an unknown pointer, so closing a handle twice reports an error and does
  // not delete twice.
  if (!finds().erase(state)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete state;
  return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  try {
    const std::string target = qorv::winapi::to_linux_path(std::string_view(path));
    struct stat st {};
    // lstat does not follow links, so a link to a folder is removed as a link while a real folder
    // is refused. If lstat fails, unlink is left to report the reason.
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (::unlink(target.c_str()) != 0) {
      SetLastError(error_from_errno(errno));
      return FALSE;
    }
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

BOOL WINAPI CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  try {
    const std::string target = qorv::winapi::to_linux_path(std::string_view(path));
    if (::mkdir(target.c_str(), 0777) != 0) {
      // For mkdir, ENOENT means a missing parent, so it must not become the table's
      // ERROR_FILE_NOT_FOUND.
      SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
      return FALSE;
    }
    // The descriptor is applied as CreateDirectoryW applies it; a folder that cannot get it goes.
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr &&
        !qorv::winapi::store_file_descriptor(target, attributes->lpSecurityDescriptor)) {
      // Saved so that the caller gets the reason the descriptor failed, whatever the removal does
      // to the last error.
      const DWORD error = GetLastError();
      ::rmdir(target.c_str());
      SetLastError(error);
      return FALSE;
    }
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size) {
  std::vector<WCHAR> wide(32768);
  const DWORD n = GetModuleFileNameW(module, wide.data(), static_cast<DWORD>(wide.size()));
  if (n == 0) return 0;
  const std::string text = qorv::winapi::detail::to_utf8(std::wstring_view(wide.data(), n));
  if (name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A short buffer gets the beginning of the name and a terminator, and size is returned: with
  // size 4, three bytes are copied.
  if (text.size() >= size) {
    std::memcpy(name, text.data(), size - 1);
    name[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(name, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// The third argument is ignored, so no sharing mode is applied.
std::FILE* _fsopen(const char* path, const char* mode, int) {
  if (path == nullptr || mode == nullptr || *path == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  int flags = O_CLOEXEC;
  bool text = true, plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  if (std::strchr(mode, 'b') != nullptr) text = false;
  // "x" with "w": the file must be new (a link at the name counts as there).
  if (mode[0] == 'w' && std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  std::string target;
  try {
    target = qorv::winapi::to_linux_path(std::string_view(path));
  } catch (const std::exception&) {
    errno = ENOENT;
    return nullptr;
  }
  descriptor fd = qorv::winapi::detail::open_without_waiting(AT_FDCWD, target.c_str(), flags, 0666);
  if (!fd) return nullptr;
  // Only the letter and "+" are passed on, "wbx+" becoming "w+", because creation, truncation and
  // exclusivity were settled by the open flags.
  std::string c_mode = plus ? std::string(1, mode[0]) + "+" : std::string(1, mode[0]);
  if (!text) {
    // The caller's stream owns the descriptor from here.
    std::FILE* f = ::fdopen(fd.get(), c_mode.c_str());
    // Ownership passes only on success; otherwise fd still holds the descriptor.
    if (f != nullptr) fd.release();
    return f;
  }
  auto stream = std::make_unique<TextStream>(TextStream{std::move(fd)});
  // The seek callback stays null, so text streams cannot be repositioned.
  cookie_io_functions_t io{};
  io.read = text_read;
  io.write = text_write;
  io.close = text_close;
  std::FILE* f = ::fopencookie(stream.get(), c_mode.c_str(), io);
  if (f != nullptr) stream.release();  // text_close deletes it with the stream
  return f;
}
