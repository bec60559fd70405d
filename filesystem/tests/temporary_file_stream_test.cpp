// A temporary file written through its C stream, at the edges of keep(): the stream's data is on
// the disk before the rename that keeps it, and a write the stream failed earlier (whose bytes never
// reached the file, nothing left in the buffer to fail the flush) still fails keep.

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/temporary_file.h"
#include "fs_test_support.h"

namespace {

namespace fs = qorv::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;

class TemporaryFileStream : public qorv::fs_test::OpenedFolderTest {};

// Kept through its stream, the data is synced before the rename (seen in a traced child's calls).
TEST_F(TemporaryFileStream, ItsDataIsSyncedBeforeTheRename) {
  std::vector<long> calls;
  const int code = qorv::fs_test::run_traced(
      [&] {
        std::error_code ec;
        fs::temporary_file temp = fs::temporary_file::make(d, "t", fs::perms(0644), ec);
        if (!temp || temp.stream() == nullptr || std::fputs("new", temp.stream()) < 0) return 1;
        return temp.keep(ec) ? 0 : 2;
      },
      [&](const qorv::fs_test::traced_call& call) { calls.push_back(call.nr); });
  if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(slurp(root.drive_c("d/t")), "new");
  const auto at = [&](std::initializer_list<long> wanted) {
    return std::find_first_of(calls.begin(), calls.end(), wanted.begin(), wanted.end()) - calls.begin();
  };
  const auto synced = at({SYS_fsync, SYS_fdatasync});
  const auto renamed = at({SYS_rename, SYS_renameat, SYS_renameat2});
  ASSERT_LT(renamed, static_cast<std::ptrdiff_t>(calls.size())) << "no rename seen";
  EXPECT_LT(synced, renamed);
}

// A write larger than the stream's buffer goes to the file at once; past a file size limit it
// fails there and leaves nothing buffered, so the flush at keep succeeds: keep still fails, the
// temporary removed and the target as it was.
TEST_F(TemporaryFileStream, AWriteTheStreamFailedEarlierFailsKeep) {
  put(root.drive_c("d/t"), "old");
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2, 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    std::error_code ec;
    fs::temporary_file big = fs::temporary_file::make(d, "t", fs::perms(0644), ec);
    if (!big || big.stream() == nullptr) ::_exit(4);
    const std::string chunk(1 << 20, 'x');
    if (std::fwrite(chunk.data(), 1, chunk.size(), big.stream()) == chunk.size()) ::_exit(5);
    if (std::fflush(big.stream()) != 0) ::_exit(6);  // the failure must lie only in the error flag
    if (big.keep(ec)) ::_exit(1);
    ::_exit(ec ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(root.drive_c("d/t")), "old");
  EXPECT_EQ(names(), std::set<std::string>{"t"});
}

}  // namespace
