// Processes.
#include "winapi/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "descriptors/descriptor.h"
#include "environment_block.h"
#include "file_object.h"
#include "handle_table.h"
#include "process_image.h"
#include "process_object.h"
#include "text.h"
#include "token_object.h"
#include "user_database.h"
#include "winapi/command_line.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"
#include "winapi/program_file.h"
#include "winapi/sync.h"

// Starts, waits for, queries and ends processes behind a Win32-style interface on Linux, and adds
// pipes with plain reads and writes. The ways to start a program meet in create_process, which
// fills a SpawnRequest; spawn runs it, and register_child records the new process. Handles to one
// process share a ProcessState, found by pid in a map guarded by states_mutex, while its exit
// fields are guarded by its own mutex. A child's status is collected in wait_end, so exit-code
// queries and termination call that first. Failures are reported through the last error.
extern char** environ;

namespace qorv::winapi::detail {
namespace {

std::mutex& states_mutex() {
  static std::mutex m;
  return m;
}

// The map is never destroyed, so it can still be used while static objects are torn down at exit.
// Weak pointers let a state go with its last handle. Callers hold states_mutex.
std::map<pid_t, std::weak_ptr<ProcessState>>& states() {
  static auto* map = new std::map<pid_t, std::weak_ptr<ProcessState>>();
  return *map;
}

// A pidfd stays tied to one process, whereas a pid can be reused after the process is reaped. On
// failure the descriptor is empty and errno tells why, which process_state relies on.
descriptors::descriptor open_pidfd(pid_t pid) {
  return descriptors::descriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// A child killed by SIGKILL gives 128 + 9 = 137, unless TerminateProcess asked for the kill, in
// which case its code is returned. A child that exited by itself keeps its own code. The caller
// holds the state's mutex.
DWORD exit_code_of(int status, const ProcessState& state) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return state.terminated ? state.terminate_code : 128u + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

bool alive_by_proc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The program name stands in parentheses and may contain some itself, so the last one is
  // searched for. In "12 (a) b) S 1" the state letter is two places after it. Z is a zombie, which
  // counts as ended.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

DWORD errno_to_error(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

ProcessState::~ProcessState() {
  if (is_child && !exited) {
    // Nobody waits any more: reap the child when it ends, so it does not linger as a zombie.
    pid_t child = pid;
    // The thread captures the number and not this object, which is gone before the wait returns.
    // Detaching it keeps the destructor from blocking.
    std::thread([child] {
      int status;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

// Returns true once the process has ended and its exit code is stored, or false when the time is
// up. Later calls return the stored result at once, which matters because a child can be reaped
// only once.
bool ProcessState::wait_end(DWORD ms) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (exited) return true;
  }
  // A process cannot watch its own end, so a finite wait simply runs out its time and reports a
  // timeout.
  if (pid == ::getpid()) {
    if (ms != 0 && ms != INFINITE) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
  for (;;) {
    bool ended;
    int slice = 0;
    if (ms == INFINITE) {
      slice = 1000;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // Long waits are cut into slices of at most a second, so 2500 ms becomes about 1000, 1000
      // and 500. Clamping at 0 prevents a passed deadline from turning into an endless poll.
      slice = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000)));
    }
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, slice);
      // The pidfd becomes readable when the process ends, without reaping it. An interrupted poll
      // returns a negative value and just goes round again.
      ended = rc > 0;
    } else {
      ended = !alive_by_proc(pid);
      // Without a pidfd there is nothing to block on, so /proc is read again after at most 5 ms.
      if (!ended && slice > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 5)));
    }
    if (ended) break;
    // The deadline is tested after the process, so a wait of 0 still makes one real check.
    if (ms != INFINITE && std::chrono::steady_clock::now() >= deadline) return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The mutex was free during the wait, so another waiter may have stored the result meanwhile.
  // Calling waitpid again would then find no child.
  if (exited) return true;
  if (is_child) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // If waitpid fails, for instance because the status was already collected elsewhere, only the
    // code from TerminateProcess is known; otherwise 0 stands in.
    exit_code = r == pid ? exit_code_of(status, *this) : (terminated ? terminate_code : 0);
  } else {
    // The kernel gives an exit status only to the parent, so a process that is not a child reports
    // 0 unless it was terminated through this state.
    exit_code = terminated ? terminate_code : 0;
  }
  exited = true;
  return true;
}

DWORD Process::wait(DWORD ms) { return state_->wait_end(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
// A thread handle shares the process's state, so it is signalled when the whole process ends.
DWORD Thread::wait(DWORD ms) { return state_->wait_end(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }

// Returns the shared state of a pid, creating it if needed, or null when no such process exists.
// Reusing a live state matters for children: a fresh one would lack the is_child mark and could
// not collect the exit code.
std::shared_ptr<ProcessState> process_state(pid_t pid) {
  std::lock_guard<std::mutex> lock(states_mutex());
  auto& map = states();
  if (auto it = map.find(pid); it != map.end()) {
    if (auto state = it->second.lock()) return state;
    map.erase(it);
  }
  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  if (pid != ::getpid()) {
    state->pidfd = open_pidfd(pid);
    if (!state->pidfd && errno == ESRCH) return nullptr;
    // Opening a pidfd can fail for reasons other than a missing process, so signal 0 probes for
    // existence. A refusal for lack of permission still proves that the process is there.
    if (!state->pidfd && ::kill(pid, 0) != 0 && errno == ESRCH) return nullptr;
  }
  map[pid] = state;
  return state;
}

namespace {

std::shared_ptr<ProcessState> register_child(pid_t pid, const std::string& image, DWORD session) {
  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  state->is_child = true;
  state->pidfd = open_pidfd(pid);
  state->image = image;
  state->session = session;
  std::lock_guard<std::mutex> lock(states_mutex());
  // Assignment replaces an entry that an earlier process with the same number may have left.
  states()[pid] = state;
  return state;
}

// The state behind a process handle; the pseudo handle -1 is this process.
std::shared_ptr<ProcessState> state_of(HANDLE handle, DWORD* access = nullptr) {
  if (handle == INVALID_HANDLE_VALUE) {
    if (access) *access = PROCESS_ALL_ACCESS;
    return process_state(::getpid());
  }
  auto object = HandleTable::instance().get(handle, access);
  // The cast gives null both for an unknown handle and for an object of another kind, so the two
  // share one error.
  if (auto process = std::dynamic_pointer_cast<Process>(object)) return process->state();
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// A dot counts only after the last separator: "C:\a.b\tool" has no extension and will also be
// tried with .exe.
bool has_extension(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/");
  auto dot = path.rfind(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

bool is_regular(const std::string& linux_path) {
  struct stat st;
  return ::stat(linux_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The colon makes drive forms such as "C:tool" count as a path, which keeps them out of the folder
// search.
bool has_folder(const std::wstring& path) { return path.find_first_of(L"\\/:") != std::wstring::npos; }

// Finds the program of a command line as the platform does: a quoted first word, else the
// shortest blank-separated prefix that names a file; ".exe" is tried when no extension is given;
// a bare name is looked for in the current folder, C:\Windows\System32, C:\Windows and PATH.
std::optional<std::string> find_program(const std::wstring& command_line) {
  std::vector<std::wstring> candidates;
  if (!command_line.empty() && command_line[0] == L'"') {
    auto end = command_line.find(L'"', 1);
    // Without a closing quote the rest of the line is taken as the name.
    candidates.push_back(command_line.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1));
  } else {
    size_t pos = 0;
    for (;;) {
      size_t blank = command_line.find_first_of(L" \t", pos);
      // For "C:\Program Files\app.exe -x" this gives "C:\Program", then "C:\Program
      // Files\app.exe", then the whole line, and they are tried in that order.
      candidates.push_back(command_line.substr(0, blank));
      if (blank == std::wstring::npos) break;
      pos = blank + 1;
    }
  }
  for (const auto& candidate : candidates) {
    std::vector<std::wstring> names = {candidate};
    if (!has_extension(candidate)) names.push_back(candidate + L".exe");
    for (const auto& name : names) {
      if (has_folder(name)) {
        std::string linux_path = to_linux_path(std::wstring_view(name));
        if (is_regular(linux_path)) return linux_path;
        // A name with a folder is looked for only there and never falls through to the search
        // list.
        continue;
      }
      // The order decides which of several programs with the same name is started. A hit in "." is
      // a relative path, which create_process_of_opened_program completes before opening it.
      std::vector<std::string> folders = {".", to_linux_path(std::wstring_view(L"C:\\Windows\\System32")),
                                          to_linux_path(std::wstring_view(L"C:\\Windows"))};
      if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string folder;
        while (std::getline(ss, folder, ':'))
          if (!folder.empty()) folders.push_back(folder);
      }
      for (const auto& folder : folders) {
        std::string full = folder + "/" + to_utf8(name);
        if (is_regular(full)) return full;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> narrow_block(const char* block) {
  std::vector<std::string> out;
  // The block is a run of terminated strings closed by an empty one: "A=1\0B=2\0\0" gives two
  // entries, and stepping by length plus one lands on the next.
  for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

std::vector<std::string> narrow_block_of(char** entries) {
  std::vector<std::string> out;
  for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

// What a start is given: the descriptors are numbers only, each held by its owner (the handle's
// stream, create_process's image and interpreter) until the start is over.
struct SpawnRequest {
  std::string executable;
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> envp;
  std::string folder;
  int std_fds[3] = {-1, -1, -1};  // -1: inherit this process's, -2: /dev/null
  bool detached = false;
  std::int64_t switch_uid = -1;   // a uid to run as (only as root)
  int image_fd = -1;              // an opened program to start in place of `executable` (3 or above)
  bool image_script = false;      // the opened program starts with "#!"
  int script_fd = -1;             // a script its interpreter (image_fd) reads as /dev/fd/<script_fd>
};

// The pointers refer to the strings' own buffers, so the vector and its strings must stay
// unchanged until the start is over. The null at the end is the terminator exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the kernel asks of a file it starts, asked of a script whose interpreter is started in its
// place, as the user it runs as: an execute bit that user has, and a file system that lets programs
// start. 0 or errno; only system calls, so a forked child may call it.
int may_start_script(int fd) {
  struct statvfs volume {};
  // If the file system cannot be queried, the decision is left to the access check below.
  if (::fstatvfs(fd, &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0) return EACCES;
  // The effective user is checked, so in the child this must run after the switch of user.
  return ::faccessat(fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0 ? 0 : errno;
}

// Starts the program; answers its pid, or 0 with the error in `error`.
pid_t spawn(SpawnRequest& request, DWORD& error) {
  // Pointers are taken into local copies, leaving the request's own strings untouched by the
  // start.
  std::vector<std::string> argv = request.argv;
  auto argv_ptrs = pointers(argv);
  std::vector<std::string> env_copy;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (request.envp) {
    env_copy = *request.envp;
    env_ptrs = pointers(env_copy);
    envp = env_ptrs.data();
  }
  if (request.switch_uid >= 0 || request.image_fd >= 0) {
    // posix_spawn can neither change the user nor start an opened file: fork, drop to the user,
    // exec; exec errors come back through a pipe that closes on a successful exec. The user's entry
    // and groups are read here: the forked child of a process with threads may only make system
    // calls, since a lock that another thread held at the fork (the user database's among them)
    // stays held there.
    const bool switching = request.switch_uid >= 0;
    const auto entry = switching ? user_entry(static_cast<uid_t>(request.switch_uid)) : std::nullopt;
    // A uid without a user entry runs with a group of the same number, which is then its sole
    // group.
    const gid_t gid = entry ? entry->gid : static_cast<gid_t>(request.switch_uid);
    std::vector<gid_t> groups{gid};
    if (entry && !entry->name.empty()) {
      auto listed = user_groups(entry->name, gid);
      // When the groups cannot be listed the start is refused, so the program never runs with an
      // incomplete set.
      if (!listed) {
        error = ERROR_ACCESS_DENIED;
        return 0;
      }
      groups = std::move(*listed);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return 0;
    }
    descriptors::descriptor errors(fds[0]), errors_out(fds[1]);
    // Opened before the fork so that the child only has to duplicate it. The close-on-exec flag
    // does not carry over to the duplicate at 0 to 2.
    descriptors::descriptor devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = ::fork();
    if (pid == 0) {
      errors.reset();
      int err = 0;
      for (int i = 0; i < 3 && err == 0; ++i) {
        // A -1 falls through the test below, leaving the inherited stream in place. The loop stops
        // at the first error, as do the later steps, so the first failure is the one reported.
        int fd = request.std_fds[i] == -2 ? devnull.get() : request.std_fds[i];
        if (fd >= 0 && ::dup2(fd, i) < 0) err = errno;
      }
      if (err == 0 && request.detached) ::setsid();
      // Groups, then gid, then uid: once root is given up by setuid, the process may no longer
      // change its groups.
      if (err == 0 && switching && ::setgroups(groups.size(), groups.data()) != 0) err = errno;
      if (err == 0 && switching && ::setgid(gid) != 0) err = errno;
      if (err == 0 && switching && ::setuid(static_cast<uid_t>(request.switch_uid)) != 0) err = errno;
      // Entered after the switch, so the folder must be accessible to the user the program runs
      // as.
      if (err == 0 && !request.folder.empty() && ::chdir(request.folder.c_str()) != 0) err = errno;
      if (err == 0) {
        // The child starts with default signal handling and an empty mask, as a new program expects.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        // Exec resets handlers by itself but keeps ignored signals ignored, so a parent that
        // ignores SIGPIPE would pass that on without this step.
        for (int signal : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM}) ::sigaction(signal, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
      }
      if (err == 0 && request.script_fd >= 0) err = may_start_script(request.script_fd);
      if (err == 0 && request.image_fd >= 0) {
        // A script's interpreter reads the opened script as /dev/fd/N: only this child's copy of
        // that descriptor stays open across the exec.
        if (request.script_fd >= 0) ::fcntl(request.script_fd, F_SETFD, 0);
        ::syscall(SYS_execveat, request.image_fd, "", argv_ptrs.data(), envp, AT_EMPTY_PATH);
        err = errno;
      } else if (err == 0) {
        ::execve(request.executable.c_str(), argv_ptrs.data(), envp);
        err = errno;
      }
      (void)!::write(errors_out.get(), &err, sizeof(err));
      ::_exit(127);
    }
    // The parent must give up its writing end before reading; otherwise the read would never see
    // the end of the pipe after a successful exec.
    errors_out.reset();
    devnull.reset();
    if (pid < 0) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return 0;
    }
    int child_error = 0;
    // This blocks until the child has either started the program or failed. No bytes means
    // success; a whole int is the child's errno, so EACCES comes back as ERROR_ACCESS_DENIED.
    ssize_t got = ::read(errors.get(), &child_error, sizeof(child_error));
    errors.reset();
    if (got == sizeof(child_error)) {
      int status;
      ::waitpid(pid, &status, 0);
      error = errno_to_error(child_error);
      return 0;
    }
    return pid;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i) {
    if (request.std_fds[i] == -2) posix_spawn_file_actions_addopen(&actions, i, "/dev/null", O_RDWR, 0);
    else if (request.std_fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, request.std_fds[i], i);
  }
  if (!request.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.folder.c_str());
  // The child starts with default signal handling and an empty mask, as a new program expects.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set stored in the attributes take effect only when these flags are
  // given.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  // The error is the return value and not errno.
  int rc = posix_spawn(&pid, request.executable.c_str(), &actions, &attr, argv_ptrs.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = errno_to_error(rc);
    return 0;
  }
  return pid;
}

// The opened program as SpawnRequest starts it: a descriptor of its own at 3 or above (the child's
// standard streams take 0 to 2), whether it is a script, and the path it was opened by for argv[0]
// and the image name. False with the error set.
bool take_image(const ProgramFile& image, SpawnRequest& request, descriptors::descriptor& owned) {
  // Below 3 the descriptor could be overwritten when the child places its standard streams, before
  // the program is started from it.
  owned.reset(::fcntl(image.fd(), F_DUPFD_CLOEXEC, 3));
  if (!owned) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  char start[2] = {};
  // Reading at an explicit position leaves the file offset alone, which the duplicate shares with
  // the original descriptor. A file shorter than 2 bytes is not a script.
  request.image_script = ::pread(owned.get(), start, 2, 0) == 2 && start[0] == '#' && start[1] == '!';
  request.image_fd = owned.get();
  request.executable = image.path();
  return true;
}

// A judged start leads to nothing unjudged: the PATH it gets holds only folders the program walk
// accepts, a script's interpreter is opened by that walk and started from its descriptor, the
// script given to it as /dev/fd/N (what the kernel would open by path, anyone's at that path, is
// never reached); the loader and the library folders of the started binary are judged where the
// kernel and the loader will open them, and no LD_ variable (nor GCONV_PATH) is passed on. False
// with the error set; `interpreter` holds the interpreter's descriptor for the start.
bool lead_judged_start(SpawnRequest& request, std::int64_t runner, descriptors::descriptor& interpreter) {
  // Without a block from the caller the child would inherit this process's environment, so that
  // one is copied and filtered.
  std::vector<std::string> environment = request.envp ? *request.envp : narrow_block_of(environ);
  std::string given;
  auto path_entry = std::find_if(environment.begin(), environment.end(),
                                 [](const std::string& entry) { return entry.rfind("PATH=", 0) == 0; });
  if (path_entry != environment.end()) given = path_entry->substr(5);
  const std::string path = "PATH=" + accepted_path(given, runner);
  // An existing entry is rewritten in place; an environment without PATH gains one, so the child
  // does not fall back on a default search path.
  if (path_entry != environment.end()) *path_entry = path;
  else environment.push_back(path);
  // Nothing tells the loader or the C library to load code from elsewhere than the judged places.
  environment.erase(std::remove_if(environment.begin(), environment.end(),
                                   [](const std::string& entry) {
                                     return entry.rfind("LD_", 0) == 0 || entry.rfind("GCONV_PATH=", 0) == 0;
                                   }),
                    environment.end());
  // Setting envp makes spawn use the filtered list instead of environ.
  request.envp = std::move(environment);
  std::string why;
  if (!request.image_script) {
    const DWORD error = judge_binary(request.image_fd, runner, why);
    SetLastError(error);
    return error == ERROR_SUCCESS;
  }
  ScriptStart start;
  DWORD error = open_interpreter(request.image_fd, runner, path.substr(5), start, why);
  if (error == ERROR_SUCCESS) error = judge_binary(start.fd.get(), runner, why);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  // The interpreter also needs a number of 3 or above, to survive the placing of the standard
  // streams. The new descriptor belongs to the caller and must stay open until spawn returns.
  interpreter.reset(::fcntl(start.fd.get(), F_DUPFD_CLOEXEC, 3));
  start.fd.reset();
  if (!interpreter) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  std::vector<std::string> argv = std::move(start.leading);
  argv.push_back("/dev/fd/" + std::to_string(request.image_fd));
  // The script's own argv[0] is dropped. With the script at descriptor 5 and arguments {tool, x},
  // the result is the leading words, "/dev/fd/5" and x. Argv must not be empty here, which
  // create_process ensures.
  argv.insert(argv.end(), request.argv.begin() + 1, request.argv.end());
  request.argv = std::move(argv);
  // The script's number is saved before image_fd is overwritten with the interpreter's; spawn then
  // starts the interpreter and keeps the script open for it.
  request.script_fd = request.image_fd;
  request.image_fd = interpreter.get();
  return true;
}

// Checks the arguments, settles the program, arguments, environment, folder and streams in the
// request, starts it and fills in info. A given image takes the place of a lookup by name. Info is
// written only after a successful start.
BOOL create_process(const std::shared_ptr<Token>& token, LPCWSTR application_name, LPWSTR command_line,
                    BOOL inherit_handles, DWORD flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info, const ProgramFile* image = nullptr) {
  if (info == nullptr || (application_name == nullptr && command_line == nullptr) ||
      (application_name != nullptr && *application_name == L'\0' && command_line == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An application name given alone is quoted so that splitting the line below keeps a path with
  // blanks as one argument.
  std::wstring line = command_line ? command_line : quote_argument(application_name);
  // The longest accepted line has 32766 characters, which leaves room for the terminator.
  if (line.size() >= 32767) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  SpawnRequest request;
  // The started program's and its interpreter's descriptors, held until the start is over.
  descriptors::descriptor image_fd, interpreter_fd;
  struct stat st;
  if (image != nullptr) {
    // Judged for the user it runs as, or for this process's own (which holds for any user).
    if (image->runner_uid() >= 0 && image->runner_uid() != runner_uid_of(token.get())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!take_image(*image, request, image_fd)) return FALSE;
  } else if (application_name != nullptr && *application_name != L'\0') {
    // An application name is used as given: no folder search and no added extension, unlike a name
    // taken from the command line.
    request.executable = to_linux_path(std::wstring_view(application_name));
  } else {
    auto found = find_program(line);
    if (!found) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    request.executable = *found;
  }
  // An opened image skips both path checks, since it is started from its descriptor.
  if (image == nullptr && ::stat(request.executable.c_str(), &st) != 0) {
    SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (image == nullptr && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  for (auto& arg : split_command_line(line)) request.argv.push_back(to_utf8(arg));
  if (request.argv.empty()) request.argv.push_back(request.executable);
  // The first word of the line is replaced by the Linux path of the program really started, so
  // argv[0] does not depend on how the caller wrote it.
  request.argv[0] = request.executable;
  if (environment != nullptr) {
    // The flag alone says whether the block holds wide or narrow characters, and the block is read
    // accordingly.
    request.envp = (flags & CREATE_UNICODE_ENVIRONMENT)
                       ? parse_environment_block(static_cast<const wchar_t*>(environment))
                       : narrow_block(static_cast<const char*>(environment));
  }
  // This step rewrites both argv and the environment, so it has to come after they are filled in.
  if (image != nullptr && !lead_judged_start(request, image->runner_uid(), interpreter_fd)) return FALSE;
  if (current_directory != nullptr && *current_directory != L'\0') {
    request.folder = to_linux_path(std::wstring_view(current_directory));
    // Checking the folder before the start allows a distinct error; a failing chdir in the child
    // would look like a failure of the program itself.
    if (::stat(request.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
  }
  std::vector<std::shared_ptr<KernelObject>> keep;  // the std handles' objects, alive until spawned
  if (startup != nullptr && (startup->dwFlags & STARTF_USESTDHANDLES)) {
    HANDLE handles[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int i = 0; i < 3; ++i) {
      // A stream that is missing or may not be inherited becomes /dev/null. When the startup info
      // names no handles at all, the child shares this process's streams instead.
      if (!inherit_handles || handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) {
        request.std_fds[i] = -2;
        continue;
      }
      auto stream = std::dynamic_pointer_cast<Stream>(HandleTable::instance().get(handles[i]));
      if (!stream) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      request.std_fds[i] = stream->fd();
      keep.push_back(stream);
    }
  }
  // Either flag starts the child in a session of its own, away from this process's terminal and
  // process group.
  request.detached = (flags & (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP)) != 0;
  DWORD session = current_machine_info()->process_session;
  // A token's session wins over that of this process; it is stored with the child for
  // ProcessIdToSessionId.
  if (token) session = token->session;
  request.switch_uid = runner_uid_of(token.get());
  DWORD error = ERROR_SUCCESS;
  pid_t pid = spawn(request, error);
  if (pid == 0) {
    SetLastError(error);
    return FALSE;
  }
  // Registration creates the state that carries the is_child mark, without which the exit status
  // would never be collected.
  auto state = register_child(pid, request.executable, session);
  info->hProcess = HandleTable::instance().insert(std::make_shared<Process>(state), PROCESS_ALL_ACCESS);
  info->hThread = HandleTable::instance().insert(std::make_shared<Thread>(state), 0x001FFFFF);
  info->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the main thread's id equals the process id.
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}


}  // namespace

// Resolves the command line once, opens what was found and starts exactly that file, so the path
// is not looked up again between the check and the start.
BOOL create_process_of_opened_program(LPWSTR command_line, DWORD flags, LPVOID environment,
                                      LPCWSTR current_directory, LPSTARTUPINFOW startup,
                                      LPPROCESS_INFORMATION info) {
  if (command_line == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto found = find_program(command_line);
  if (!found) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (found->empty() || (*found)[0] != '/') {
    // Found in the current folder: judged by its full path.
    char here[PATH_MAX];
    if (::getcwd(here, sizeof(here)) == nullptr) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    *found = std::string(here) + "/" + *found;
  }
  HANDLE image = qorv::winapi::open_program_file(from_utf8(*found), nullptr);
  if (image == INVALID_HANDLE_VALUE) return FALSE;
  auto program = handle_object<ProgramFile>(image);
  const BOOL created = create_process(nullptr, nullptr, command_line, FALSE, flags, environment, current_directory,
                                      startup, info, program.get());
  // Closing the handle may change the last error, so the outcome of the start is saved around it.
  const DWORD error = GetLastError();
  CloseHandle(image);
  SetLastError(error);
  return created;
}

namespace {

// Returns the length without the terminator when the text fits. A text of 10 in a buffer of 5
// gives 4 characters and a terminator with result 5 if cutting is allowed, or result 0 and an
// untouched buffer if not; both set ERROR_INSUFFICIENT_BUFFER.
DWORD copy_out(const std::wstring& text, LPWSTR buffer, DWORD chars, bool cut_when_small) {
  if (buffer == nullptr || chars == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < chars) {
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
  }
  if (!cut_when_small) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.data(), (chars - 1) * sizeof(WCHAR));
  buffer[chars - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return chars;
}

DWORD image_of_state(const ProcessState& state, std::wstring& out) {
  std::string linux_path = state.image;
  // A child's path was recorded at its start; for other processes it is looked up by pid on each
  // call and not stored.
  if (linux_path.empty()) {
    DWORD error = linux_image_path(state.pid, linux_path);
    if (error != ERROR_SUCCESS) return error;
  }
  out = to_windows_path(linux_path);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                           LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                           LPPROCESS_INFORMATION process_information) {
  // Callers of this interface expect a result and a last error, so exceptions stop here.
  try {
    return create_process(nullptr, application_name, command_line, inherit_handles, creation_flags, environment,
                          current_directory, startup_info, process_information);
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // no usable machine root
    return FALSE;
  }
}

BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR application_name, LPWSTR command_line,
                                 LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inherit_handles,
                                 DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                                 LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information) {
  auto user = handle_object<Token>(token);
  if (!user) return FALSE;
  // Another type of token is refused before a process is attempted.
  if (user->type != 1) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return FALSE;
  }
  try {
    return create_process(user, application_name, command_line, inherit_handles, creation_flags, environment,
                          current_directory, startup_info, process_information);
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

BOOL qorv::winapi::create_process_from_file(HANDLE image, HANDLE token, LPWSTR command_line, BOOL inherit_handles,
                                            DWORD flags, LPVOID environment, LPCWSTR current_directory,
                                            LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  auto program = handle_object<ProgramFile>(image);
  if (!program) return FALSE;
  std::shared_ptr<Token> user;
  // A null token means running as this process's own user, whereas a handle that is not a token
  // fails the call.
  if (token != nullptr) {
    user = handle_object<Token>(token);
    if (!user) return FALSE;
    if (user->type != 1) {
      SetLastError(ERROR_BAD_TOKEN_TYPE);
      return FALSE;
    }
  }
  if (command_line == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    return create_process(user, nullptr, command_line, inherit_handles, flags, environment, current_directory, startup,
                          info, program.get());
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

struct PROC_THREAD_ATTRIBUTE_LIST {
  DWORD count;
};

BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags,
                                              SIZE_T* size) {
  if (size == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SIZE_T needed = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
  // Callers ask twice: first with no list to learn the size, which fails on purpose with
  // ERROR_INSUFFICIENT_BUFFER, then with memory of that size. The size does not grow with count.
  if (list == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  list->count = count;
  return TRUE;
}

BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD, ULONG_PTR attribute, PVOID value,
                                      SIZE_T size, PVOID, SIZE_T*) {
  if (list == nullptr || attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST || value == nullptr ||
      size % sizeof(HANDLE) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// The memory belongs to the caller and the list owns nothing else, so there is nothing to release.
void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST) {}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto state = state_of(process);
  if (!state) return FALSE;
  // The zero wait is what collects the status of a child that has ended. The own process is by
  // definition still running, so it skips the wait.
  if (state->pid != ::getpid() && state->wait_end(0)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    *exit_code = state->exit_code;
  } else {
    *exit_code = STILL_ACTIVE;
  }
  return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto object = handle_object<Thread>(thread);
  if (!object) return FALSE;
  // The handle is checked before the pointer, so an invalid handle decides the error when both are
  // wrong.
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto state = object->state();
  if (state->wait_end(0)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    *exit_code = state->exit_code;
  } else {
    *exit_code = STILL_ACTIVE;
  }
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code) {
  DWORD access = 0;
  auto state = state_of(process, &access);
  if (!state) return FALSE;
  if (!(access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Exit statuses have 8 bits, so 0x1FF ends as 255. No exit handlers run, and the call does not
  // return.
  if (state->pid == ::getpid()) ::_exit(static_cast<int>(exit_code & 0xFF));
  if (state->wait_end(0)) {
    SetLastError(ERROR_ACCESS_DENIED);  // the platform's answer for a process that already ended
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Recorded before the signal is sent: a waiter that sees the end at once must already find the
    // requested code, or it would report 137.
    state->terminated = true;
    state->terminate_code = exit_code;
  }
  // Signalling through the pidfd cannot hit a new process that took over the number. The call
  // returns without waiting for the end.
  int rc = state->pidfd ? static_cast<int>(syscall(SYS_pidfd_send_signal, state->pidfd.get(), SIGKILL, nullptr, 0))
                             : ::kill(state->pid, SIGKILL);
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The process was not killed by this call, so a later end must report its own status again.
    state->terminated = false;
    SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : errno_to_error(errno));
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD process_id) {
  if (process_id == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(process_id);
  auto state = process_state(pid);
  if (!state) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Another user's process opens for queries only, unless this process runs as root.
  const DWORD query_only = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  // MAXIMUM_ALLOWED also lies outside the query rights, so asking for it on another user's process
  // is refused here, before it is widened to full access below.
  if (::geteuid() != 0 && (access & ~query_only) != 0) {
    std::int64_t uid = process_owner_uid(pid);
    if (uid >= 0 && uid != static_cast<std::int64_t>(::geteuid())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  if (access & MAXIMUM_ALLOWED) access = PROCESS_ALL_ACCESS;
  return HandleTable::instance().insert(std::make_shared<Process>(state), access, inherit ? HANDLE_FLAG_INHERIT : 0);
}

// The pseudo handle -1 has the same value as INVALID_HANDLE_VALUE; state_of recognises it, and it
// needs no closing.
HANDLE WINAPI GetCurrentProcess() { return INVALID_HANDLE_VALUE; }
HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
namespace {
std::atomic<unsigned> g_fork_generation{0};
}  // namespace

// Asked of the system once per thread (a system call costs more than a buffered log message);
// a forked child asks again.
DWORD WINAPI GetCurrentThreadId() {
  // The initialiser of a static runs once even when threads race here, so the fork handler is
  // registered a single time.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  // Starts at a value that differs from the counter's initial 0, so a thread's first call asks the
  // system.
  thread_local unsigned generation = ~0u;
  thread_local DWORD id = 0;
  const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
  // A forked child inherits the cached id of the thread that forked. The handler has raised the
  // counter in the child, so the mismatch forces a new query.
  if (generation != now) {
    id = static_cast<DWORD>(::gettid());
    generation = now;
  }
  return id;
}

DWORD WINAPI GetProcessId(HANDLE process) {
  auto state = state_of(process);
  // On failure 0 is returned and the last error comes from the handle lookup.
  return state ? static_cast<DWORD>(state->pid) : 0;
}

BOOL WINAPI ProcessIdToSessionId(DWORD process_id, DWORD* session_id) {
  if (session_id == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    auto info = qorv::winapi::current_machine_info();
    if (static_cast<pid_t>(process_id) == ::getpid()) {
      *session_id = info->process_session;
      return TRUE;
    }
    {
      std::lock_guard<std::mutex> lock(states_mutex());
      if (auto it = states().find(static_cast<pid_t>(process_id)); it != states().end()) {
        // Only started children carry a session recorded at creation; a state made by opening a
        // process does not, so those fall through to the owner's uid.
        if (auto state = it->second.lock(); state && state->is_child) {
          *session_id = state->session;
          return TRUE;
        }
      }
    }
    // A negative uid means the owner could not be found, which is reported as a bad process id.
    std::int64_t uid = process_owner_uid(static_cast<pid_t>(process_id));
    if (uid < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // A process of the console user runs in the console session; system processes in session 0.
    const auto* console = info->console_account();
    if (console && console->uid == uid) *session_id = info->console_session;
    else if (uid == static_cast<std::int64_t>(::geteuid())) *session_id = info->process_session;
    else *session_id = 0;
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, PDWORD size) {
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto state = state_of(process);
  if (!state) return FALSE;
  std::wstring image;
  try {
    if (DWORD error = image_of_state(*state, image); error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Size counts characters including the terminator, so a path of 20 needs at least 21. On success
  // it is overwritten with the length without the terminator.
  if (image.size() >= *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = copy_out(image, name, *size, false);
  return TRUE;
}

DWORD WINAPI K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  // Only the main program can be asked for, which a null module stands for.
  if (module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto state = state_of(process);
  if (!state) return 0;
  std::wstring image;
  try {
    if (DWORD error = image_of_state(*state, image); error != ERROR_SUCCESS) {
      SetLastError(error);
      return 0;
    }
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // A path that does not fit is cut here, unlike in QueryFullProcessImageNameW, and the result
  // then equals the buffer size.
  return copy_out(image, name, size, true);
}

DWORD WINAPI GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  return K32GetModuleFileNameExW(process, module, name, size);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size) {
  return K32GetModuleFileNameExW(GetCurrentProcess(), module, name, size);
}

BOOL WINAPI CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes, DWORD) {
  if (read_pipe == nullptr || write_pipe == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  // Both ends close on exec, so a child gets one only when spawn duplicates it onto a standard
  // stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  DWORD flags = (attributes && attributes->bInheritHandle) ? HANDLE_FLAG_INHERIT : 0;
  // Both ends are owned before the first handle is made, so a failure in between closes them.
  qorv::descriptors::descriptor read_end(fds[0]), write_end(fds[1]);
  *read_pipe = HandleTable::instance().insert(std::make_shared<Stream>(std::move(read_end), ObjectKind::pipe), GENERIC_READ,
                                              flags);
  *write_pipe = HandleTable::instance().insert(std::make_shared<Stream>(std::move(write_end), ObjectKind::pipe),
                                               GENERIC_WRITE, flags);
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  auto stream = handle_object<Stream>(file);
  if (!stream) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && bytes_to_read != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (bytes_read) *bytes_read = 0;
  ssize_t n;
  // Makes one successful read at most, so fewer bytes than asked for may come back; only an
  // interrupted call is repeated.
  while ((n = ::read(stream->fd(), buffer, bytes_to_read)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    SetLastError(errno_to_error(errno));
    return FALSE;
  }
  // The end of a pipe is an error, while the end of another stream is a success with 0 bytes. A
  // request for 0 bytes proves nothing about the end and therefore succeeds.
  if (n == 0 && bytes_to_read != 0 && stream->kind() == ObjectKind::pipe) {
    SetLastError(ERROR_BROKEN_PIPE);  // the writing end is closed
    return FALSE;
  }
  if (bytes_read) *bytes_read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
                      LPOVERLAPPED overlapped) {
  auto stream = handle_object<Stream>(file);
  if (!stream) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && bytes_to_write != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (bytes_written) *bytes_written = 0;
  // A closed reading end is an error code here, not a SIGPIPE for the whole process.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  // A SIGPIPE caused by a write goes to the writing thread, so blocking it in this thread is
  // enough and leaves the other threads' masks alone.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const char* data = static_cast<const char*>(buffer);
  DWORD done = 0;
  int error = 0;
  // Repeats until the whole buffer is written, since one call may take only part of it: if 10
  // bytes are asked for and 4 accepted, the next call starts at byte 4.
  while (done < bytes_to_write) {
    ssize_t n = ::write(stream->fd(), data + done, bytes_to_write - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<DWORD>(n);
  }
  if (error == EPIPE) {
    timespec zero{0, 0};
    // This must happen before the old mask returns, because restoring it would deliver the pending
    // signal. The zero timeout keeps the call from waiting when none is pending.
    sigtimedwait(&block, nullptr, &zero);  // take the pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Set on failure too, so the caller learns how much went out before the error.
  if (bytes_written) *bytes_written = done;
  if (error != 0) {
    SetLastError(error == EPIPE ? ERROR_NO_DATA : errno_to_error(error));
    return FALSE;
  }
  return TRUE;
}
