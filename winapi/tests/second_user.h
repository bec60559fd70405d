#pragma once
// A second Linux user beside the test (which runs as root): a forked child that drops every
// group, then to an unused gid and uid, and runs a function there. Steps between the two sides go
// through pipes, so nothing waits on a guessed time.

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "test_support/second_user.h"

namespace qorv::winapi::test {

// A uid and gid no account and no file of the machine has (the suite runs as root): the test
// support's one second user.
inline uid_t unused_id() { return qorv::test::second_user_uid(); }

// One byte at a time from one side to the other.
class Signal {
 public:
  Signal() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void notify() const { (void)!::write(fds_[1], "x", 1); }
  // False when the other side went away without notifying.
  bool wait() {
    ::close(fds_[1]);  // in this process: a dead writer then reads as the end
    fds_[1] = -1;
    char c;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

// The child of the second user; the destructor kills it if the test did not wait for it.
class SecondUser {
 public:
  // `body` answers the child's exit code; 90 says the drop itself failed.
  explicit SecondUser(const std::function<int()>& body) {
    const uid_t id = unused_id();
    pid_ = ::fork();
    if (pid_ != 0) return;
    // A real second user holds none of the test's descriptors (a flock lives as long as any copy
    // of its descriptor): only the pipes of the steps stay.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      std::vector<int> inherited;
      while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (fd > 2 && fd != ::dirfd(fds) && ::fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode)) inherited.push_back(fd);
      }
      ::closedir(fds);
      for (int fd : inherited) ::close(fd);
    }
    int code = 90;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0 &&
        ::geteuid() == id) {
      try {
        code = body();
      } catch (...) {
        code = 91;
      }
    }
    ::_exit(code);
  }
  ~SecondUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  SecondUser(const SecondUser&) = delete;
  SecondUser& operator=(const SecondUser&) = delete;

  // The child's exit code, or -1 when it did not exit by itself.
  int wait() {
    int status = 0;
    const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace qorv::winapi::test
