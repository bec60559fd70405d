#include "test_support/own_processes.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

// The child below is made by the system call itself, not fork(): a sanitizer's fork hook starts a
// thread of its own in the child of a one-thread process, and the kernel refuses a user namespace
// to a process of more than one thread. Such a child has none of the library's or the sanitizer's
// fork preparations, so until its exec it makes system calls only (no lock, no allocation).
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(number, a, b, c, d, e);
}

// Ends the child with the step and its error number ("uid_map 13") on `report`.
[[noreturn]] void give_up(int report, const char* step, int exit_code) {
  const int error = errno;
  char text[64];
  std::size_t at = 0;
  for (const char* c = step; *c != '\0' && at < 40; ++c) text[at++] = *c;
  text[at++] = ' ';
  char digits[12];
  std::size_t count = 0;
  for (unsigned value = static_cast<unsigned>(error); count == 0 || value != 0; value /= 10)
    digits[count++] = static_cast<char>('0' + value % 10);
  while (count > 0) text[at++] = digits[--count];
  raw(SYS_write, report, reinterpret_cast<long>(text), static_cast<long>(at));
  raw(SYS_exit_group, exit_code);
  __builtin_unreachable();
}

bool write_text(const char* path, const std::string& text) {
  const long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = raw(SYS_write, fd, reinterpret_cast<long>(text.data()), static_cast<long>(text.size())) ==
                  static_cast<long>(text.size());
  raw(SYS_close, fd);
  return ok;
}

// "uid_map 13" as "uid_map: Permission denied".
std::string reason_of(const std::string& told) {
  const auto space = told.rfind(' ');
  if (space == std::string::npos) return told;
  return told.substr(0, space) + ": " + std::strerror(std::atoi(told.c_str() + space + 1));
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
  // The child is the first process of new user, PID and mount namespaces; its end ends every
  // process in there.
  const long child = raw(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | SIGCHLD);
  if (child < 0) {
    const int error = errno;
    for (int fd : {report[0], report[1], ran[0], ran[1]}) ::close(fd);
    if (error == EPERM || error == EINVAL || error == ENOSPC || error == EUSERS) {
      reason = std::string("clone: ") + std::strerror(error);
      return OwnProcesses::unavailable;
    }
    ADD_FAILURE() << "clone: " << std::strerror(error);
    return OwnProcesses::done;
  }
  if (child == 0) {
    raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // The same user and group inside, so that files and processes stay this user's.
    if (!write_text("/proc/self/setgroups", "deny")) give_up(report[1], "setgroups", kRefused);
    if (!write_text("/proc/self/uid_map", uid_map)) give_up(report[1], "uid_map", kRefused);
    if (!write_text("/proc/self/gid_map", gid_map)) give_up(report[1], "gid_map", kRefused);
    if (raw(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_PRIVATE, 0) != 0)
      give_up(report[1], "private mounts", kRefused);
    if (raw(SYS_mount, reinterpret_cast<long>("proc"), reinterpret_cast<long>("/proc"), reinterpret_cast<long>("proc"),
            MS_NOSUID | MS_NODEV | MS_NOEXEC, 0) != 0)
      give_up(report[1], "mount /proc", kRefused);
    if (raw(SYS_fcntl, ran[1], F_SETFD, 0) != 0) give_up(report[1], "keep the descriptor", kExecFailed);
    raw(SYS_execve, reinterpret_cast<long>(argv[0]), reinterpret_cast<long>(argv.data()),
        reinterpret_cast<long>(envp.data()));
    give_up(report[1], "exec", kExecFailed);
  }
  ::close(report[1]);
  ::close(ran[1]);
  const std::string why = reason_of(read_all(report[0]));
  int status = 0;
  while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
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
