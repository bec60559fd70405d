#pragma once
// Runs a function in a forked copy of the test process; the child exits with the function's result.
// Only used before the test starts threads of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qorv::winapi::test {

inline pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

// The child's exit status, or -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qorv::winapi::test
