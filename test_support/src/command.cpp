#include "test_support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "test_support/build_paths.h"
#include "test_support/temp_machine_root.h"

extern char** environ;

namespace qorv::test {

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult result;
  if (argv.empty()) return result;
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return result;
  }
  // Feed stdin and drain stdout together so that neither side blocks on a full pipe.
  std::signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int n = poll(fds, in_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = read(out_pipe[0], buf, sizeof buf);
      if (r > 0) result.out.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) break;
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void write_file(const std::string& path, const std::string& data) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) create_folders(p.parent_path());
  const bool made = !std::filesystem::exists(std::filesystem::symlink_status(p));
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  // A file it makes is 0644 whatever the umask, so that no test passes or fails by the umask.
  if (made) std::filesystem::permissions(p, std::filesystem::perms(0644), std::filesystem::perm_options::replace);
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path);
  // Sized from the file at once: a string stream grown by doubling, then copied out, moved a state
  // file at its 64 MiB read bound about three times over, seconds a read under load.
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(std::max<std::size_t>(4096, bytes.size() * 2));
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

std::chrono::milliseconds hung_bound() {
  return std::chrono::seconds(std::max(std::atol(qorv::build::test_limit_s) - 10, 10L));
}

pid_t spawn_awaited(const std::string& what, const std::vector<std::string>& argv,
                    const posix_spawn_file_actions_t* actions, char* const* envp) {
  std::vector<std::string> all;
  const bool stops = std::getenv("QORV_TEST_STOP_AT_START") != nullptr;
  if (stops) all = {"/bin/sh", "-c", "kill -STOP $$ && exec \"$@\"", "sh"};
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  // A start that stops itself leads a group of its own, whose parent is this test: held stopped, it
  // is then never sent SIGHUP and SIGCONT by the kernel when the test's own group is orphaned (its
  // launching shell gone) and another member of that group ends.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (stops) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], actions, &attributes, args.data(), envp ? envp : environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + what + " (" + argv.front() + ")");
  return pid;
}

std::vector<pid_t> stopped_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid: the name may hold spaces and parentheses, the last ')' ends it.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &parent) != 2) continue;
    if (parent == ::getpid() && state == 'T') out.push_back(std::atoi(line.c_str()));
  }
  return out;
}

void stop_if_held() {
  if (std::getenv("QORV_TEST_STOP_AT_START") == nullptr) return;
  // A group of its own, as spawn_awaited's starts lead: see there.
  ::setpgid(0, 0);
  ::raise(SIGSTOP);
}

bool wait_for_file(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto until = std::chrono::steady_clock::now() + hung_bound(); std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the pace of the look
  }
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

int wait_for_child(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (int status = 0;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ended < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of the look
  }
}

std::vector<pid_t> hold_stopped_children(const std::function<bool()>& done, std::chrono::milliseconds hold) {
  std::map<pid_t, std::chrono::steady_clock::time_point> held;
  std::map<pid_t, bool> continued;
  while (!done()) {
    for (const pid_t pid : stopped_children())
      if (!continued[pid]) held.emplace(pid, std::chrono::steady_clock::now());
    for (const auto& [pid, since] : held) {
      if (!continued[pid] && std::chrono::steady_clock::now() - since > hold) {
        ::kill(pid, SIGCONT);
        continued[pid] = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of the look, not a wait on a start
  }
  // Those a wait gave up on early go on too: a test then fails instead of hanging on them.
  std::vector<pid_t> out;
  for (const auto& [pid, since] : held) {
    if (!continued[pid]) ::kill(pid, SIGCONT);
    out.push_back(pid);
  }
  return out;
}

}  // namespace qorv::test
