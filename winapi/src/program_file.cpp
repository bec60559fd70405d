// Programs opened for a start from a privileged process: walked from the Linux root by opened
// folders, judged on what was opened.

#include "winapi/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "file_object.h"
#include "handle_table.h"
#include "token_object.h"
#include "winapi/path_mapping.h"

namespace qorv::winapi {
// A named namespace: the sources of the library are built together, and other files have a Walk.
namespace program_opening {

using detail::HandleTable;
using detail::ProgramFile;

using descriptors::descriptor;

// The links followed on one walk at most (as the kernel's own limit).
constexpr int kLinkLimit = 40;

struct Walk {
  std::int64_t runner = -1;
  std::string why;
  DWORD error = ERROR_SUCCESS;
  // Whether a missing element ends the walk with success where only trusted users could add it
  // (nothing is then opened).
  bool missing_allowed = false;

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
// `program` the program itself, open for reading. With `folder_wanted` the path names a folder,
// judged as every folder on the way (and not sticky for others either) and left in `folder`.
bool walk_to_program(Walk& walk, const std::string& linux_path, descriptor& folder, descriptor& program, std::string& name,
                     bool folder_wanted = false) {
  std::deque<std::string> rest = elements_of(linux_path);
  folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string shown = "/";
  bool shared = false;
  if (!folder || !judge_folder(walk, folder.get(), shown, shared)) return false;
  int links = 0;
  while (!rest.empty()) {
    const std::string written = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    if (written == "..") {
      descriptor up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return walk.refuse(ERROR_PATH_NOT_FOUND, shown + "/..: cannot be opened");
      folder = std::move(up);
      shown += "/..";
      if (!judge_folder(walk, folder.get(), shown, shared)) return false;
      if (last && !folder_wanted) return walk.refuse(ERROR_ACCESS_DENIED, shown + " is a folder");
      continue;
    }
    const std::string entry = name_in_folder(folder.get(), written);
    const std::string here = (shown == "/" ? "/" : shown + "/") + entry;
    struct stat st {};
    if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (walk.missing_allowed && errno == ENOENT) {
        if (shared) return walk.refuse(ERROR_ACCESS_DENIED, here + " is missing in a folder others may add to");
        return true;
      }
      return walk.refuse(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND, here + " is missing");
    }
    // In a sticky folder that others may write, only a trusted user's own entry may be used.
    if (shared && !walk.trusted(st.st_uid))
      return walk.refuse(ERROR_ACCESS_DENIED, here + " belongs to another user in a folder others may write");
    if (S_ISLNK(st.st_mode)) {
      // A link here was made by a trusted user (the folder is theirs, or the link is): its target
      // is walked on, judged like every other element.
      if (++links > kLinkLimit) return walk.refuse(ERROR_CANT_RESOLVE_FILENAME, here + ": too many links");
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t length = ::readlinkat(folder.get(), entry.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return walk.refuse(ERROR_ACCESS_DENIED, here + ": link changed while read");
      target.resize(static_cast<std::size_t>(length));
      std::deque<std::string> elements = elements_of(target);
      rest.insert(rest.begin(), elements.begin(), elements.end());
      if (target[0] == '/') {
        folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown = "/";
        if (!folder || !judge_folder(walk, folder.get(), shown, shared)) return false;
      }
      if (rest.empty()) return walk.refuse(ERROR_ACCESS_DENIED, here + " leads to a folder");
      continue;
    }
    if (!last || folder_wanted) {
      descriptor next(::openat(folder.get(), entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return walk.refuse(ERROR_PATH_NOT_FOUND, here + " is no folder");
      struct stat opened {};
      // The opened folder itself is judged: one exchanged since the look-up above is seen here.
      if (::fstat(next.get(), &opened) != 0 || (shared && !walk.trusted(opened.st_uid)))
        return walk.refuse(ERROR_ACCESS_DENIED, here + " belongs to another user in a folder others may write");
      folder = std::move(next);
      shown = here;
      if (!judge_folder(walk, folder.get(), shown, shared)) return false;
      continue;
    }
    // The program: opened without following and without blocking (a FIFO put there), then judged
    // on what was opened.
    program.reset(::openat(folder.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!program)
      return walk.refuse(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED, here + " cannot be opened");
    struct stat opened {};
    if (::fstat(program.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
      return walk.refuse(ERROR_ACCESS_DENIED, here + " is no regular file");
    if (!walk.trusted(opened.st_uid)) return walk.refuse(ERROR_ACCESS_DENIED, here + " belongs to another user");
    if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return walk.refuse(ERROR_ACCESS_DENIED, here + " may be written by other users");
    ::fcntl(program.get(), F_SETFL, ::fcntl(program.get(), F_GETFL) & ~O_NONBLOCK);
    name = entry;
    return true;
  }
  // A folder wanted for what it will hold (a PATH entry): none that others may add entries to.
  if (folder_wanted)
    return !shared || walk.refuse(ERROR_ACCESS_DENIED, "the folder " + shown + " may be given entries by other users");
  return walk.refuse(ERROR_ACCESS_DENIED, "no program named");
}

// The program at the full path `path`, opened by the walk for `runner`; false with the walk's error.
bool open_walked(std::int64_t runner, const std::string& path, descriptor& program, Walk& walk) {
  walk.runner = runner;
  descriptor folder;
  std::string name;
  return walk_to_program(walk, path, folder, program, name);
}

// A binary program (ELF), not a script whose own interpreter the kernel would open by path.
bool is_binary(int fd) {
  char start[4] = {};
  return ::pread(fd, start, sizeof(start), 0) == 4 && start[0] == 0x7f && start[1] == 'E' && start[2] == 'L' &&
         start[3] == 'F';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The script's "#!" line as the kernel reads it: the interpreter, then one argument of all the rest
// (blanks around it taken off). False when the first 256 bytes hold no whole line.
bool read_script_line(int fd, std::string& interpreter, std::string& argument) {
  char buffer[256];
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
  if (n < 2 || buffer[0] != '#' || buffer[1] != '!') return false;
  std::string line(buffer + 2, static_cast<std::size_t>(n - 2));
  const std::size_t end = line.find('\n');
  if (end == std::string::npos) return false;
  line.resize(end);
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_blank(line[j])) ++j;
  interpreter = line.substr(i, j - i);
  while (j < line.size() && is_blank(line[j])) ++j;
  std::size_t k = line.size();
  while (k > j && is_blank(line[k - 1])) --k;
  argument = line.substr(j, k - j);
  return !interpreter.empty();
}

std::vector<std::string> folders_of(const std::string& path_variable) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    const std::size_t colon = path_variable.find(':', start);
    out.push_back(path_variable.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace program_opening

std::string detail::accepted_path(const std::string& path_variable, std::int64_t runner_uid) {
  using namespace program_opening;
  const auto accepted = [&](const std::string& list) {
    std::string out;
    for (const std::string& folder_path : folders_of(list)) {
      // Only a full path: an empty or relative entry is the current folder, wherever that is.
      if (folder_path.empty() || folder_path[0] != '/') continue;
      Walk walk;
      walk.runner = runner_uid;
      descriptor folder, none;
      std::string name;
      if (!walk_to_program(walk, folder_path, folder, none, name, true)) continue;
      out += (out.empty() ? "" : ":") + folder_path;
    }
    return out;
  };
  const std::string given = accepted(path_variable);
  return given.empty() ? accepted(kSystemPath) : given;
}

DWORD detail::open_interpreter(int script_fd, std::int64_t runner_uid, const std::string& path_variable,
                               ScriptStart& start, std::string& why) {
  using namespace program_opening;
  std::string interpreter, argument;
  if (!read_script_line(script_fd, interpreter, argument) || interpreter[0] != '/') {
    why = "the script's first line names no interpreter by its full path";
    return ERROR_BAD_EXE_FORMAT;
  }
  Walk walk;
  descriptor program;
  if (!open_walked(runner_uid, interpreter, program, walk)) {
    why = "the interpreter: " + walk.why;
    return walk.error;
  }
  start.leading = {interpreter};
  if (!argument.empty()) start.leading.push_back(argument);
  const std::size_t slash = interpreter.rfind('/');
  if (interpreter.compare(slash + 1, std::string::npos, "env") == 0) {
    // env would look NAME up itself, by path, in whatever PATH it was given: it is looked up here,
    // in the start's own PATH, and started in env's place.
    if (argument.empty() || argument[0] == '-' || argument.find('=') != std::string::npos ||
        std::any_of(argument.begin(), argument.end(), is_blank) ||
        (argument.find('/') != std::string::npos && argument[0] != '/')) {
      why = "env is given no one program name: " + argument;
      return ERROR_BAD_EXE_FORMAT;
    }
    bool found = false;
    const std::vector<std::string> candidates =
        argument[0] == '/' ? std::vector<std::string>{argument} : folders_of(path_variable);
    for (const std::string& folder : candidates) {
      if (argument[0] != '/' && (folder.empty() || folder[0] != '/')) continue;
      Walk looked;
      if (open_walked(runner_uid, argument[0] == '/' ? argument : folder + "/" + argument, program, looked)) {
        found = true;
        break;
      }
      if (looked.error != ERROR_FILE_NOT_FOUND && looked.error != ERROR_PATH_NOT_FOUND) {
        why = "env's " + argument + ": " + looked.why;
        return looked.error;
      }
    }
    if (!found) {
      why = "env's " + argument + " is in no folder of the start's PATH";
      return ERROR_FILE_NOT_FOUND;
    }
    start.leading = {argument};
  }
  if (!is_binary(program.get())) {
    why = "the interpreter " + start.leading.front() + " is no binary program";
    return ERROR_BAD_EXE_FORMAT;
  }
  start.fd = std::move(program);
  return ERROR_SUCCESS;
}

DWORD detail::judge_loader(int program_fd, std::int64_t runner_uid, std::string& why) {
  using namespace program_opening;
  unsigned char header[64] = {};
  if (::pread(program_fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
      !is_binary(program_fd))
    return ERROR_SUCCESS;  // no ELF program: the kernel opens no loader for it
  const bool wide = header[4] == 2;  // ELFCLASS64
  if (header[5] != 1 || (header[4] != 1 && !wide)) {
    why = "the program's header is not one this machine reads";
    return ERROR_BAD_EXE_FORMAT;
  }
  const auto number = [&](const unsigned char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
  };
  const std::uint64_t table = wide ? number(header + 32, 8) : number(header + 28, 4);
  const std::uint64_t entry_size = wide ? number(header + 54, 2) : number(header + 42, 2);
  const std::uint64_t entries = wide ? number(header + 56, 2) : number(header + 44, 2);
  if (entry_size < (wide ? 56u : 32u)) return entries == 0 ? ERROR_SUCCESS : ERROR_BAD_EXE_FORMAT;
  for (std::uint64_t i = 0; i < entries; ++i) {
    unsigned char entry[56] = {};
    const std::uint64_t at = table + i * entry_size;
    if (::pread(program_fd, entry, wide ? 56 : 32, static_cast<off_t>(at)) != (wide ? 56 : 32)) {
      why = "the program's header is cut short";
      return ERROR_BAD_EXE_FORMAT;
    }
    if (number(entry, 4) != 3) continue;  // PT_INTERP
    const std::uint64_t offset = wide ? number(entry + 8, 8) : number(entry + 4, 4);
    const std::uint64_t size = wide ? number(entry + 32, 8) : number(entry + 16, 4);
    if (size < 2 || size > 4096) {
      why = "the program names no loader the kernel would take";
      return ERROR_BAD_EXE_FORMAT;
    }
    std::string loader(static_cast<std::size_t>(size), '\0');
    if (::pread(program_fd, loader.data(), loader.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
      why = "the program's loader name is cut short";
      return ERROR_BAD_EXE_FORMAT;
    }
    loader.resize(loader.find('\0'));
    // The kernel opens the loader by its path: it is walked as the program was, so that only the
    // users the program may trust can have put what stands there.
    Walk walk;
    descriptor opened;
    if (loader.empty() || loader[0] != '/' || !open_walked(runner_uid, loader, opened, walk)) {
      why = "the program's loader " + loader + ": " + (walk.why.empty() ? "not a full path" : walk.why);
      return walk.error == ERROR_SUCCESS ? ERROR_BAD_EXE_FORMAT : walk.error;
    }
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

DWORD detail::judge_program(const std::string& linux_path, std::string& why) {
  using namespace program_opening;
  Walk walk;
  descriptor program;
  if (!open_walked(-1, linux_path, program, walk)) {
    why = walk.why;
    return walk.error;
  }
  return judge_loader(program.get(), -1, why);
}

std::int64_t detail::runner_uid_of(const detail::Token* token) {
  if (token != nullptr && ::geteuid() == 0 && token->uid >= 0 && token->uid != static_cast<std::int64_t>(::geteuid()))
    return token->uid;
  return -1;
}

namespace {

// The walk to the program at `path`, a full path: false with the last error and `why` set when
// the path is not one or the walk refuses it.
bool walk_full_path(std::wstring_view path, program_opening::Walk& walk, qorv::descriptors::descriptor& folder,
                    qorv::descriptors::descriptor& program, std::string& name, std::string& linux_path, std::string* why) {
  try {
    linux_path = to_linux_path(path);
  } catch (const std::exception&) {
    linux_path.clear();
  }
  if (linux_path.empty() || linux_path[0] != '/') {
    if (why) *why = "not a full path";
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!program_opening::walk_to_program(walk, linux_path, folder, program, name)) {
    if (why) *why = walk.why;
    SetLastError(walk.error);
    return false;
  }
  return true;
}

}  // namespace

BOOL judge_program_place(std::wstring_view path, std::string* why) {
  using namespace program_opening;
  Walk walk;
  walk.missing_allowed = true;
  descriptor folder, program;
  std::string name, linux_path;
  if (!walk_full_path(path, walk, folder, program, name, linux_path, why)) return FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE open_program_file(std::wstring_view path, HANDLE token, std::string* why) {
  using namespace program_opening;
  Walk walk;
  if (token != nullptr) {
    auto user = detail::handle_object<detail::Token>(token);
    if (!user) return INVALID_HANDLE_VALUE;
    walk.runner = detail::runner_uid_of(user.get());
  }
  descriptor folder, program;
  std::string name, linux_path;
  if (!walk_full_path(path, walk, folder, program, name, linux_path, why)) return INVALID_HANDLE_VALUE;
  auto object = std::make_shared<ProgramFile>(std::move(program), std::move(folder), name, linux_path, walk.runner);
  SetLastError(ERROR_SUCCESS);
  return HandleTable::instance().insert(object, GENERIC_READ, 0);
}

}  // namespace qorv::winapi
