// Programs opened for a start from a privileged process: walked from the Linux root by opened
// folders, judged on what was opened.

#include "winapi/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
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
bool ends_name(char c) { return is_blank(c) || c == '\0'; }

// The script's "#!" line as the kernel reads it (execve(2)), from its first 256 bytes (zeros past
// the file's end): the line ends at its newline (looked for up to the first NUL), else at byte 255
// when the interpreter's name ends there before; blanks at its end are dropped; the name follows
// the blanks after "#!" and ends at a blank or a NUL; after a blank, the rest past further blanks,
// up to a NUL, is one argument (an empty one too; none when a NUL ended the name). False when the
// kernel would find no interpreter there.
bool read_script_line(int fd, std::string& interpreter, std::optional<std::string>& argument) {
  char buffer[256] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
  if (n < 2 || buffer[0] != '#' || buffer[1] != '!') return false;
  constexpr std::size_t kLast = sizeof(buffer) - 1;
  std::size_t end = 0;
  while (end < sizeof(buffer) && buffer[end] != '\0' && buffer[end] != '\n') ++end;
  if (end == sizeof(buffer) || buffer[end] != '\n') {
    std::size_t name = 2;
    while (name < kLast && is_blank(buffer[name])) ++name;
    std::size_t after = name;
    while (after < kLast && !ends_name(buffer[after])) ++after;
    if (name == kLast || after == kLast) return false;  // no name, or one that may be cut short
    end = kLast;
  }
  while (is_blank(buffer[end - 1])) --end;  // buffer[1] is '!': stops there at the latest
  std::size_t name = 2;
  while (name < end && is_blank(buffer[name])) ++name;
  if (name >= end) return false;
  std::size_t after = name;
  while (after < end && !ends_name(buffer[after])) ++after;
  interpreter.assign(buffer + name, after - name);
  argument.reset();
  if (after < end && buffer[after] != '\0') {
    while (after < end && is_blank(buffer[after])) ++after;
    argument = std::string(buffer + after, ::strnlen(buffer + after, end - after));
  }
  return true;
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

// A little-endian number of `bytes` bytes.
std::uint64_t number(const unsigned char* at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

// Exactly `size` bytes at `offset` of the file.
bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) return false;
  return ::pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// A segment of a program header table: where it lies in the file, where it is loaded, its size there.
struct Segment {
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// The folder the loader takes for $ORIGIN: that of the started file itself (/proc/self/exe).
std::string origin_of(int fd) {
  char target[PATH_MAX] = {};
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  const std::string path(target, length > 0 ? static_cast<std::size_t>(length) : 0);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
}

// `written` with $ORIGIN (or ${ORIGIN}, a whole element) put in as the loader does; false when it
// names anything else the loader fills in, or is no full path then.
bool expand_origin(const std::string& written, const std::string& origin, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < written.size();) {
    if (written[i] != '$') {
      out += written[i++];
      continue;
    }
    std::size_t length = 0;
    if (written.compare(i, 7, "$ORIGIN") == 0) length = 7;
    if (written.compare(i, 9, "${ORIGIN}") == 0) length = 9;
    if (length == 0 || (i + length < written.size() && written[i + length] != '/') || origin.empty()) return false;
    out += origin;
    i += length;
  }
  return !out.empty() && out[0] == '/';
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
  std::string interpreter;
  std::optional<std::string> given;
  if (!read_script_line(script_fd, interpreter, given) || interpreter[0] != '/') {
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
  if (given) start.leading.push_back(*given);
  const std::size_t slash = interpreter.rfind('/');
  if (interpreter.compare(slash + 1, std::string::npos, "env") == 0) {
    const std::string argument = given.value_or("");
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

DWORD detail::read_program_leads(int program_fd, ProgramLeads& leads, std::string& why) {
  using namespace program_opening;
  leads = ProgramLeads();
  unsigned char header[64] = {};  // zeros past the file's end, as the kernel reads it
  if (::pread(program_fd, header, sizeof(header), 0) < 4 || !is_binary(program_fd)) return ERROR_SUCCESS;
  leads.elf = true;
  const auto refuse = [&](const std::string& reason) {
    why = "the program's " + reason;
    return ERROR_BAD_EXE_FORMAT;
  };
  const bool wide = header[4] == 2;  // ELFCLASS64
  if (header[5] != 1 || (header[4] != 1 && !wide)) return refuse("header is not one this machine reads");
  const std::uint64_t type = number(header + 16, 2);
  if (type != 2 && type != 3) return refuse("type is none the kernel starts");  // ET_EXEC, ET_DYN
  const std::uint64_t table = wide ? number(header + 32, 8) : number(header + 28, 4);
  const std::uint64_t entry_size = wide ? number(header + 54, 2) : number(header + 42, 2);
  const std::uint64_t entries = wide ? number(header + 56, 2) : number(header + 44, 2);
  const std::size_t size = wide ? 56 : 32;
  // The kernel takes a table of its own entry size only, of one entry at least and 64 KiB at most.
  if (entry_size != size || entries == 0 || entries * size > 65536) return refuse("header table is none the kernel reads");
  std::vector<unsigned char> bytes(entries * size);
  if (!read_at(program_fd, bytes.data(), bytes.size(), table)) return refuse("header table is cut short");
  std::vector<Segment> loads;
  std::optional<Segment> dynamic;
  bool interpreter_seen = false;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const unsigned char* entry = bytes.data() + i * size;
    const Segment segment = wide ? Segment{number(entry + 8, 8), number(entry + 16, 8), number(entry + 32, 8)}
                                 : Segment{number(entry + 4, 4), number(entry + 8, 4), number(entry + 16, 4)};
    switch (number(entry, 4)) {
      case 1: loads.push_back(segment); break;  // PT_LOAD
      case 2:                                   // PT_DYNAMIC
        if (dynamic) return refuse("dynamic section is named twice");
        dynamic = segment;
        break;
      case 3: {  // PT_INTERP: the kernel takes the first, a name of 2 to 4096 bytes ending in a NUL
        if (interpreter_seen) break;
        interpreter_seen = true;
        if (segment.size < 2 || segment.size > 4096) return refuse("loader name is none the kernel takes");
        std::string name(static_cast<std::size_t>(segment.size), '\0');
        if (!read_at(program_fd, name.data(), name.size(), segment.offset)) return refuse("loader name is cut short");
        if (name.back() != '\0') return refuse("loader name does not end");
        leads.loader = name.c_str();
        break;
      }
      default: break;
    }
  }
  if (!dynamic) return ERROR_SUCCESS;
  // The loader reads its dynamic section, and the names it holds, where the program is loaded:
  // each address is found in the file through the loaded segment that holds it.
  const auto text_at = [&](std::uint64_t address, std::size_t limit, std::string& out) {
    for (const Segment& load : loads) {
      if (address < load.address || address - load.address >= load.size) continue;
      const std::uint64_t length = std::min<std::uint64_t>(load.size - (address - load.address), limit);
      out.assign(static_cast<std::size_t>(length), '\0');
      return read_at(program_fd, out.data(), out.size(), load.offset + (address - load.address));
    }
    return false;
  };
  constexpr std::size_t kTextLimit = 65536;
  std::string section;
  if (!text_at(dynamic->address, kTextLimit, section)) return refuse("dynamic section lies in no loaded segment");
  const std::size_t pair = wide ? 16 : 8;
  std::optional<std::uint64_t> strings;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> named;  // tag, string offset
  bool ended = false;
  for (std::size_t at = 0; at + pair <= section.size(); at += pair) {
    const auto* entry = reinterpret_cast<const unsigned char*>(section.data() + at);
    const std::uint64_t tag = number(entry, pair / 2);
    const std::uint64_t value = number(entry + pair / 2, pair / 2);
    if (tag == 0) {  // DT_NULL
      ended = true;
      break;
    }
    if (tag == 5) strings = value;  // DT_STRTAB
    // DT_NEEDED, DT_RPATH, DT_RUNPATH, DT_DEPAUDIT, DT_AUDIT, DT_AUXILIARY, DT_FILTER: the names the
    // loader opens, or searches folders for.
    if (tag == 1 || tag == 15 || tag == 29 || tag == 0x6ffffefb || tag == 0x6ffffefc || tag == 0x7ffffffd ||
        tag == 0x7fffffff)
      named.emplace_back(tag, value);
  }
  if (!ended) return refuse("dynamic section does not end");
  for (const auto& [tag, offset] : named) {
    std::string text;
    if (!strings || !text_at(*strings + offset, kTextLimit, text) || text.find('\0') == std::string::npos)
      return refuse("library names cannot be read");
    text.resize(text.find('\0'));
    (tag == 29 ? leads.runpath : tag == 15 ? leads.rpath : leads.libraries).push_back(text);
  }
  return ERROR_SUCCESS;
}

DWORD detail::judge_binary(int program_fd, std::int64_t runner_uid, std::string& why) {
  using namespace program_opening;
  ProgramLeads leads;
  if (const DWORD error = read_program_leads(program_fd, leads, why); error != ERROR_SUCCESS) return error;
  // The kernel opens the loader by its path (a relative one from the start's current folder): it is
  // walked as the program was, so that only the users the program may trust can have put it there.
  if (!leads.loader.empty()) {
    Walk walk;
    descriptor opened;
    if (leads.loader[0] != '/' || !open_walked(runner_uid, leads.loader, opened, walk)) {
      why = "the program's loader " + leads.loader + ": " + (walk.why.empty() ? "not a full path" : walk.why);
      return walk.error == ERROR_SUCCESS ? ERROR_BAD_EXE_FORMAT : walk.error;
    }
  }
  const std::string origin = origin_of(program_fd);
  // The folders the loader searches first for the program's libraries: each must be one where no
  // other user may put a library (missing too: then nobody else can make it).
  for (const auto* lists : {&leads.runpath, &leads.rpath}) {
    for (const std::string& list : *lists) {
      for (const std::string& written : folders_of(list)) {
        std::string folder;
        if (!expand_origin(written, origin, folder)) {
          why = "the program's library folder '" + written + "' is no full path";
          return ERROR_BAD_EXE_FORMAT;
        }
        Walk walk;
        walk.runner = runner_uid;
        walk.missing_allowed = true;
        descriptor held, none;
        std::string name;
        if (!walk_to_program(walk, folder, held, none, name, true)) {
          why = "the program's library folder " + folder + ": " + walk.why;
          return walk.error;
        }
      }
    }
  }
  // A library named with a slash is opened by that path, searched nowhere.
  for (const std::string& library : leads.libraries) {
    if (library.find('/') == std::string::npos) continue;
    std::string path;
    Walk walk;
    descriptor opened;
    if (!expand_origin(library, origin, path) || !open_walked(runner_uid, path, opened, walk)) {
      why = "the program's library " + library + ": " + (walk.why.empty() ? "not a full path" : walk.why);
      return walk.error == ERROR_SUCCESS ? ERROR_BAD_EXE_FORMAT : walk.error;
    }
  }
  return ERROR_SUCCESS;
}

DWORD detail::judge_leads(int program_fd, std::int64_t runner_uid, std::string& why) {
  using namespace program_opening;
  char start[2] = {};
  if (::pread(program_fd, start, 2, 0) != 2 || start[0] != '#' || start[1] != '!')
    return judge_binary(program_fd, runner_uid, why);
  ScriptStart script;
  const DWORD error = open_interpreter(program_fd, runner_uid, accepted_path("", runner_uid), script, why);
  return error != ERROR_SUCCESS ? error : judge_binary(script.fd.get(), runner_uid, why);
}

DWORD detail::judge_program(const std::string& linux_path, std::string& why) {
  using namespace program_opening;
  Walk walk;
  descriptor program;
  if (!open_walked(-1, linux_path, program, walk)) {
    why = walk.why;
    return walk.error;
  }
  return judge_leads(program.get(), -1, why);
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
  // There now: what its start leads to is judged as a start's would be.
  std::string reason;
  const DWORD error = program ? detail::judge_leads(program.get(), -1, reason) : ERROR_SUCCESS;
  if (error != ERROR_SUCCESS && why != nullptr) *why = reason;
  SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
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
