#pragma once
// A real second user for tests that run as root: a forked child drops to a uid and gid that no
// account of the machine has (setresgid/setresuid, no supplementary groups; no account needed)
// and does what a local user could, while the test runs the privileged step. Without root there
// are no rights to drop: the child is not started.
//
//   open_way_for_others(root.path(), temp);       // the user must reach the test's folders
//   const pid_t user = start_as_other_user([&] { ... plant ...; return 0; });
//   ... privileged step ...
//   EXPECT_EQ(wait_for_other_user(user), 0);

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "test_support/second_user.h"

namespace qorv::test {

// Runs `body` as the second user (second_user.h) in a child process and returns the child's pid
// without waiting; -1 when this process is not root or the fork failed. The child exits with what
// `body` returns, or 125 when it could not drop its rights.
inline pid_t start_as_other_user(const std::function<int()>& body) { return start_as_second_user(body); }

// Waits for the child; its exit code, -1 when it was not started, could not drop its rights or
// did not exit by itself.
inline int wait_for_other_user(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
  return WEXITSTATUS(status);
}

inline int run_as_other_user(const std::function<int()>& body) { return wait_for_other_user(start_as_other_user(body)); }

// Lets others pass through every folder from `dir` up to `top` (both included), so that the other
// user reaches a folder inside a test's own temporary folder; nothing above `top` is touched.
inline void open_way_for_others(const std::filesystem::path& top, std::filesystem::path dir) {
  for (;; dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0011);
    if (dir == top || !dir.has_relative_path() || dir.string().size() < top.string().size()) break;
  }
}

// Every entry below `top` (not followed), by its path relative to `top`: its type and mode bits,
// owner, and a file's content or a link's target. Equal before and after: nothing there changed.
inline std::map<std::string, std::string> what_is_below(const std::filesystem::path& top) {
  namespace sfs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(top, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) what += " -> " + sfs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) {
      std::ostringstream text;
      text << std::ifstream(it->path(), std::ios::binary).rdbuf();
      what += " = " + text.str();
    }
    out[it->path().lexically_relative(top).generic_string()] = what;
  }
  return out;
}

// Whether `p` itself is a folder (not a link) that root owns and nobody else may write to.
inline bool is_roots_private_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// what_is_below(`folder`) for the entry `name` and what lies below it.
inline std::map<std::string, std::string> what_is_at(const std::filesystem::path& folder, const std::string& name) {
  std::map<std::string, std::string> out;
  for (const auto& [entry, what] : what_is_below(folder))
    if (entry.substr(0, entry.find('/')) == name) out[entry] = what;
  return out;
}

// what_is_below(`folder`), as it reads for what was moved aside from the name `name` in `folder`
// (to "<name>.untrusted-<random>"), keyed as if it were still at `name`.
inline std::map<std::string, std::string> moved_aside(const std::filesystem::path& folder, const std::string& name) {
  std::map<std::string, std::string> out;
  const std::string mark = name + ".untrusted-";
  for (const auto& [entry, what] : what_is_below(folder)) {
    const std::string top = entry.substr(0, entry.find('/'));
    if (top.rfind(mark, 0) == 0) out[name + entry.substr(top.size())] = what;
  }
  return out;
}

}  // namespace qorv::test
