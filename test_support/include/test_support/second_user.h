#pragma once
// A real second Linux user for tests of privileged writers: the suite runs as root, and a test
// forks a child that drops to a uid and gid no account and no file of the machine uses, to plant
// folders, links, hard links and FIFOs where a user could, while the parent goes on as root.
//
//   if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
//   qorv::test::let_second_user_reach(root.path(), data_folder);
//   int status = qorv::test::run_as_second_user([&] { return symlink(outside, planted) == 0 ? 0 : 1; });
//   ASSERT_EQ(status, 0);
//
// The child runs only `body` and leaves with its result through _exit (no destructors, no
// GoogleTest handlers): report from it through the exit status, assert in the parent.

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace qorv::test {

// Whether this process may switch to another uid (it runs as root).
bool can_run_as_second_user();

// The uid and gid the child runs as: the same for the whole process, unused by the machine's
// accounts and groups.
uid_t second_user_uid();
gid_t second_user_gid();

// Runs `body` in a forked child as second_user_uid()/second_user_gid() with no supplementary
// groups and waits for it. The child's exit status (body's result, 0..255); 128 + the signal when
// the child was killed; 125 when the child could not drop to the second user (nothing of `body`
// ran); 124 when `body` threw.
int run_as_second_user(const std::function<int()>& body);
// The same child started without waiting for it: its pid, or -1 when this process is not root or
// the fork failed. The caller reaps it.
pid_t start_as_second_user(const std::function<int()>& body);

// Adds the search bit for others to `top` and every folder from it down to `folder` (which lies
// below `top`), so that the second user can reach `folder` inside the test's own temporary folder;
// nothing above `top` is changed.
void let_second_user_reach(const std::filesystem::path& top, const std::filesystem::path& folder);

}  // namespace qorv::test
