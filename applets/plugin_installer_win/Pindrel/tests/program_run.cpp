#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pindrel::test {

program_run::program_run(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& output_file, const std::vector<std::string>& environment)
    : output_file_(output_file) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    env[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : environment) env[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp;
  for (auto& [name, entry] : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A group of its own, whose parent is this test: a run held stopped is then never sent SIGHUP and
  // SIGCONT by the kernel when the test's own group is orphaned (its launching shell gone) and
  // another member of that group ends.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

namespace {

// The thread count and the resident set's high-water mark (KiB) of /proc/<pid>/status; zeros
// once the process is gone.
std::pair<int, long> threads_and_peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::pair<int, long> found{0, 0};
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) found.first = std::atoi(line.c_str() + 8);
    if (line.rfind("VmHWM:", 0) == 0) found.second = std::atol(line.c_str() + 6);
  }
  return found;
}

}  // namespace

program_run::~program_run() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<int> program_run::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    // Looked at before the reap, while /proc still shows the program.
    const auto [threads, peak_rss] = threads_and_peak_rss(pid_);
    peak_threads_ = std::max(peak_threads_, threads);
    peak_rss_kib_ = std::max(peak_rss_kib_, peak_rss);
    const pid_t r = ::wait4(pid_, &status_, WNOHANG, &usage_);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::chrono::microseconds program_run::cpu_time() const {
  if (reaped_) {
    const auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return us(usage_.ru_utime) + us(usage_.ru_stime);
  }
  // utime and stime are the 14th and 15th fields of /proc/<pid>/stat, after the name in brackets.
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long user = 0, system = 0;
  fields >> user >> system;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((user + system) * 1000000 / ticks);
}

void program_run::kill9() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string program_run::output() const {
  std::ifstream in(output_file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool program_run::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (reaped_ || std::chrono::steady_clock::now() >= until) return false;
    // A program that ended has written everything; one last look decides.
    if (wait(std::chrono::milliseconds(0)).has_value()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pindrel::test
