// Programs opened for a start from a privileged process: walked from the Linux root by opened
// folders, judged on what was opened.

#include "winapi/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "file_object.h"
#include "handle_table.h"
#include "token_object.h"
#include "winapi/path_mapping.h"

namespace qorv::winapi {
// A named namespace: the sources of the library are built together, and other files have a Walk.
namespace program_opening {

using detail::HandleTable;
using detail::ProgramFile;

// A descriptor closed with its holder.
struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int value) {
    if (fd >= 0) ::close(fd);
    fd = value;
  }
  int release() {
    const int value = fd;
    fd = -1;
    return value;
  }
};

// The links followed on one walk at most (as the kernel's own limit).
constexpr int kLinkLimit = 40;

struct Walk {
  std::int64_t runner = -1;
  std::string why;
  DWORD error = ERROR_SUCCESS;

  bool trusted(uid_t uid) const {
    return uid == 0 || uid == ::geteuid() || (runner >= 0 && static_cast<std::int64_t>(uid) == runner);
  }
  bool refuse(DWORD code, std::string reason) {
    error = code;
    why = std::move(reason);
    return false;
  }
};

std::deque<std::string> elements_of(const std::string& linux_path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= linux_path.size()) {
    const std::size_t slash = linux_path.find('/', start);
    const std::string element = linux_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!element.empty() && element != ".") out.push_back(element);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Whether only trusted users may change the entries of the opened folder: `shared` is set for a
// sticky folder that others may write (its next element must then be a trusted user's own).
bool judge_folder(Walk& walk, int folder, const std::string& shown, bool& shared) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return walk.refuse(ERROR_PATH_NOT_FOUND, shown + ": cannot be read");
  if (!walk.trusted(st.st_uid)) return walk.refuse(ERROR_ACCESS_DENIED, "the folder " + shown + " belongs to another user");
  shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared && (st.st_mode & S_ISVTX) == 0)
    return walk.refuse(ERROR_ACCESS_DENIED, "the folder " + shown + " may be changed by other users");
  return true;
}

// Walks `linux_path` from the root; on success `folder` holds the program's folder (O_PATH) and
// `program` the program itself, open for reading.
bool walk_to_program(Walk& walk, const std::string& linux_path, Fd& folder, Fd& program, std::string& name) {
  std::deque<std::string> rest = elements_of(linux_path);
  folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string shown = "/";
  bool shared = false;
  if (folder.fd < 0 || !judge_folder(walk, folder.fd, shown, shared)) return false;
  int links = 0;
  while (!rest.empty()) {
    const std::string written = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    if (written == "..") {
      Fd up(::openat(folder.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.fd < 0) return walk.refuse(ERROR_PATH_NOT_FOUND, shown + "/..: cannot be opened");
      folder.reset(up.release());
      shown += "/..";
      if (!judge_folder(walk, folder.fd, shown, shared)) return false;
      if (last) return walk.refuse(ERROR_ACCESS_DENIED, shown + " is a folder");
      continue;
    }
    const std::string entry = name_in_folder(folder.fd, written);
    const std::string here = (shown == "/" ? "/" : shown + "/") + entry;
    struct stat st {};
    if (::fstatat(folder.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return walk.refuse(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND, here + " is missing");
    // In a sticky folder that others may write, only a trusted user's own entry may be used.
    if (shared && !walk.trusted(st.st_uid))
      return walk.refuse(ERROR_ACCESS_DENIED, here + " belongs to another user in a folder others may write");
    if (S_ISLNK(st.st_mode)) {
      // A link here was made by a trusted user (the folder is theirs, or the link is): its target
      // is walked on, judged like every other element.
      if (++links > kLinkLimit) return walk.refuse(ERROR_CANT_RESOLVE_FILENAME, here + ": too many links");
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t length = ::readlinkat(folder.fd, entry.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return walk.refuse(ERROR_ACCESS_DENIED, here + ": link changed while read");
      target.resize(static_cast<std::size_t>(length));
      std::deque<std::string> elements = elements_of(target);
      rest.insert(rest.begin(), elements.begin(), elements.end());
      if (target[0] == '/') {
        folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown = "/";
        if (folder.fd < 0 || !judge_folder(walk, folder.fd, shown, shared)) return false;
      }
      if (rest.empty()) return walk.refuse(ERROR_ACCESS_DENIED, here + " leads to a folder");
      continue;
    }
    if (!last) {
      Fd next(::openat(folder.fd, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd < 0) return walk.refuse(ERROR_PATH_NOT_FOUND, here + " is no folder");
      struct stat opened {};
      // The opened folder itself is judged: one exchanged since the look-up above is seen here.
      if (::fstat(next.fd, &opened) != 0 || (shared && !walk.trusted(opened.st_uid)))
        return walk.refuse(ERROR_ACCESS_DENIED, here + " belongs to another user in a folder others may write");
      folder.reset(next.release());
      shown = here;
      if (!judge_folder(walk, folder.fd, shown, shared)) return false;
      continue;
    }
    // The program: opened without following and without blocking (a FIFO put there), then judged
    // on what was opened.
    program.reset(::openat(folder.fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (program.fd < 0)
      return walk.refuse(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED, here + " cannot be opened");
    struct stat opened {};
    if (::fstat(program.fd, &opened) != 0 || !S_ISREG(opened.st_mode))
      return walk.refuse(ERROR_ACCESS_DENIED, here + " is no regular file");
    if (!walk.trusted(opened.st_uid)) return walk.refuse(ERROR_ACCESS_DENIED, here + " belongs to another user");
    if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return walk.refuse(ERROR_ACCESS_DENIED, here + " may be written by other users");
    ::fcntl(program.fd, F_SETFL, ::fcntl(program.fd, F_GETFL) & ~O_NONBLOCK);
    name = entry;
    return true;
  }
  return walk.refuse(ERROR_ACCESS_DENIED, "no program named");
}

}  // namespace program_opening

std::int64_t detail::runner_uid_of(const detail::Token* token) {
  if (token != nullptr && ::geteuid() == 0 && token->uid >= 0 && token->uid != static_cast<std::int64_t>(::geteuid()))
    return token->uid;
  return -1;
}

HANDLE open_program_file(std::wstring_view path, HANDLE token, std::string* why) {
  using namespace program_opening;
  Walk walk;
  if (token != nullptr) {
    auto user = detail::handle_object<detail::Token>(token);
    if (!user) return INVALID_HANDLE_VALUE;
    walk.runner = detail::runner_uid_of(user.get());
  }
  std::string linux_path;
  try {
    linux_path = to_linux_path(path);
  } catch (const std::exception&) {
    linux_path.clear();
  }
  if (linux_path.empty() || linux_path[0] != '/') {
    if (why) *why = "not a full path";
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Fd folder, program;
  std::string name;
  if (!walk_to_program(walk, linux_path, folder, program, name)) {
    if (why) *why = walk.why;
    SetLastError(walk.error);
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<ProgramFile>(program.fd, folder.fd, name, linux_path, walk.runner);
  program.release();
  folder.release();
  SetLastError(ERROR_SUCCESS);
  return HandleTable::instance().insert(object, GENERIC_READ, 0);
}

}  // namespace qorv::winapi
