#include "test_support/own_processes.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qorv::test {
namespace {

// Names the descriptor on which the isolated run says that it ran (a filter that matched no test
// would pass silently otherwise).
constexpr const char* kVariable = "QORV_TEST_OWN_PROCESSES";

// Ends a child between fork and exec, with the step and error on `report`; allocates nothing.
[[noreturn]] void give_up(int report, const char* step, int exit_code) {
  const int error = errno;
  const char* text = std::strerror(error);
  [[maybe_unused]] auto a = ::write(report, step, std::strlen(step));
  [[maybe_unused]] auto b = ::write(report, ": ", 2);
  [[maybe_unused]] auto c = ::write(report, text, std::strlen(text));
  ::_exit(exit_code);
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Everything until the last writer closes `fd`; closes it.
std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Steps before the exec that fail only where the namespaces are refused; a failed exec is a fault.
constexpr int kRefused = 120;
constexpr int kExecFailed = 121;

}  // namespace

OwnProcesses run_with_own_processes(std::string& reason) {
  if (const char* ran = std::getenv(kVariable); ran != nullptr) {
    const int fd = std::atoi(ran);
    [[maybe_unused]] auto written = ::write(fd, "ran", 3);
    ::close(fd);  // not passed on to the processes the test starts
    ::unsetenv(kVariable);
    return OwnProcesses::here;
  }

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot name the test program: " << std::strerror(errno);
    return OwnProcesses::done;
  }
  exe[n] = '\0';
  std::string program = exe;
  int report[2];
  int ran[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return OwnProcesses::done;
  }
  if (::pipe2(ran, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return OwnProcesses::done;
  }
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  // The child is one test run of its own: it neither writes this run's report nor takes a shard.
  std::vector<std::string> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "GTEST_OUTPUT" || name == "GTEST_FILTER" || name == "GTEST_TOTAL_SHARDS" ||
        name == "GTEST_SHARD_INDEX" || name == "GTEST_SHARD_STATUS_FILE" || name == "XML_OUTPUT_FILE" ||
        name == kVariable)
      continue;
    kept.push_back(entry);
  }
  kept.push_back(std::string(kVariable) + "=" + std::to_string(ran[1]));
  std::vector<char*> envp;
  for (auto& entry : kept) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";

  std::fflush(nullptr);
  const pid_t outer = ::fork();
  if (outer < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {report[0], report[1], ran[0], ran[1]}) ::close(fd);
    return OwnProcesses::done;
  }
  if (outer == 0) {
    // Enters the namespaces; its child is the first process of the new PID namespace, and its end
    // ends every process in there.
    ::close(report[0]);
    ::close(ran[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) give_up(report[1], "unshare", kRefused);
    // The same user and group inside, so that files and processes stay this user's.
    if (!write_text("/proc/self/setgroups", "deny")) give_up(report[1], "setgroups", kRefused);
    if (!write_text("/proc/self/uid_map", uid_map)) give_up(report[1], "uid_map", kRefused);
    if (!write_text("/proc/self/gid_map", gid_map)) give_up(report[1], "gid_map", kRefused);
    const pid_t inner = ::fork();
    if (inner < 0) give_up(report[1], "fork", kRefused);
    if (inner == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        give_up(report[1], "private mounts", kRefused);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        give_up(report[1], "mount /proc", kRefused);
      if (::fcntl(ran[1], F_SETFD, 0) != 0) give_up(report[1], "keep the descriptor", kExecFailed);
      ::execve(argv[0], argv.data(), envp.data());
      give_up(report[1], "exec", kExecFailed);
    }
    ::close(report[1]);
    ::close(ran[1]);
    int status = 0;
    while (::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(report[1]);
  ::close(ran[1]);
  const std::string why = read_all(report[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  const bool test_ran = read_all(ran[0]) == "ran";
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == kRefused) {
    reason = why;
    return OwnProcesses::unavailable;
  }
  if (code == kExecFailed) {
    ADD_FAILURE() << "the isolated run could not start " << program << ": " << why;
  } else if (code != 0) {
    ADD_FAILURE() << "the isolated run of this test failed (exit " << code << "); its output is above";
  } else if (!test_ran) {
    ADD_FAILURE() << "the isolated run did not run this test (" << filter << ")";
  }
  return OwnProcesses::done;
}

}  // namespace qorv::test
