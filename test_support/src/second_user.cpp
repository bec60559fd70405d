/*
 * Runs a test body in a forked child that has given up root for an id no account or group uses.
 * start_as_second_user hands back the child's pid and leaves the waiting to its caller, while
 * run_as_second_user waits and turns the wait status into one number. Both need an effective uid
 * of 0.
 */
#include "test_support/second_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "test_support/command.h"

namespace qorv::test {
namespace {

// The first id from the top of the 16-bit range down that no account and no group names.
unsigned pick_unused_id() {
  for (unsigned id = 59999; id > 50000; --id) {
    if (getpwuid(static_cast<uid_t>(id)) == nullptr && getgrgid(static_cast<gid_t>(id)) == nullptr) return id;
  }
  throw std::runtime_error("no unused uid between 50001 and 59999");
}

unsigned unused_id() {
  static const unsigned id = pick_unused_id();
  return id;
}

}  // namespace

bool can_run_as_second_user() { return geteuid() == 0; }

uid_t second_user_uid() { return static_cast<uid_t>(unused_id()); }

gid_t second_user_gid() { return static_cast<gid_t>(unused_id()); }

pid_t start_as_second_user(const std::function<int()>& body) {
  if (!can_run_as_second_user()) return -1;
  const uid_t uid = second_user_uid();
  const gid_t gid = second_user_gid();
  const pid_t child = fork();
  if (child == 0) {
    stop_if_held();
    // The groups go first: once setresuid has given up root, the process may no longer change
    // them.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(125);
    int result = 124;
    try {
      result = body();
    } catch (...) {
      result = 124;
    }
    _exit(result & 0xff);
  }
  return child;
}

int run_as_second_user(const std::function<int()>& body) {
  // Checked here as well, so that a negative pid below can only mean that fork failed and errno is
  // its own.
  if (!can_run_as_second_user()) return 125;
  const pid_t child = start_as_second_user(body);
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // A child killed by SIGKILL (9) gives 137, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Adds search permission for others on top and each folder down to folder: with /a and /a/b/c,
// that is /a, /a/b and /a/b/c. Listing them stays as it was.
void let_second_user_reach(const std::filesystem::path& top, const std::filesystem::path& folder) {
  const std::filesystem::path relative = folder.lexically_relative(top);
  if (relative.empty() || *relative.begin() == "..") throw std::invalid_argument("folder does not lie below top");
  std::filesystem::path current = top;
  std::filesystem::permissions(current, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  for (const auto& element : relative) {
    if (element == ".") continue;
    current /= element;
    std::filesystem::permissions(current, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
}

}  // namespace qorv::test
