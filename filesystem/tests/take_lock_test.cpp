// The lock that orders the private-folder takes of one uid, at its edges: root never takes without
// it, a child forked during a take never keeps it, a taker waits for a holder that lets go within
// the bound, and a lock file that is not the uid's own private regular file refuses the take with
// nothing at the name touched.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "filesystem/private_folder.h"
#include "fs_test_support.h"
#include "test_support/other_user.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::snapshot;

class TakeLock : public qorv::fs_test::MachineTest {
 protected:
  // A take of "Product" in ProgramData; the folder taken, empty with `ec` set when refused.
  static fs::folder_handle take(std::error_code& ec) {
    const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
    if (!parent) return {};
    bool made = false;
    std::string aside;
    return fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec);
  }
  const stdfs::path lock = root.path() / (".take-" + std::to_string(::geteuid()) + ".lock");
};

// Root that may not make or open its lock (here: root without the rights that pass over file bits,
// below a machine root it cannot write) refuses the take: it never falls back to ordering its own
// threads only, which a user's program does, since another root process would then take unordered.
TEST_F(TakeLock, RootWithoutItsLockNeverTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto before = snapshot(program_data);
  ASSERT_EQ(::chmod(root.path().c_str(), 0555), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(100);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(101);
    std::error_code ec;
    const bool taken = static_cast<bool>(take(ec));
    ::_exit(taken ? 1 : ec.value() == 5 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(root.path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken without the lock; 2: another error; 10x: rights not dropped";
  EXPECT_EQ(snapshot(program_data), before);
  EXPECT_FALSE(stdfs::exists(lock));
}

// A child forked while a take holds the lock (another thread of a privileged program starting a
// process) keeps a copy of its descriptor: the lock is let go when the take ends, not when the last
// copy closes, so the next take never waits for the child.
TEST_F(TakeLock, AChildForkedDuringATakeNeverKeepsIt) {
  int children_wait[2];
  ASSERT_EQ(::pipe2(children_wait, O_CLOEXEC), 0);
  std::atomic<bool> done{false};
  std::atomic<int> forked{0};
  std::thread forking([&] {
    // The takes below fill nearly all of their loop's time, so most forks land inside one.
    while (!done && forked < 400) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(children_wait[1]);
        char byte = 0;
        (void)!::read(children_wait[0], &byte, 1);  // until the test ends
        ::_exit(0);
      }
      if (child > 0) ++forked;
    }
  });
  constexpr int kTakes = 200;
  int taken = 0;
  std::error_code ec;
  for (; taken < kTakes; ++taken) {
    const auto start = std::chrono::steady_clock::now();
    const fs::folder_handle folder = take(ec);
    if (!folder) break;
    // Held by a child, the lock would hold the next take for the whole bound.
    if (std::chrono::steady_clock::now() - start >= fs::kTakeLockWait) break;
    stdfs::remove(program_data / "Product");
  }
  done = true;
  forking.join();
  ::close(children_wait[1]);
  while (::wait(nullptr) > 0) {
  }
  ::close(children_wait[0]);
  EXPECT_EQ(taken, kTakes) << ec.message();
  EXPECT_GT(forked.load(), 0);
}

// A taker finding the lock held waits (it is seen sleeping in its wait) and takes once the holder
// lets go within the bound; past the bound it gives up with 1460, without touching the name, and
// in no more than about the bound.
TEST_F(TakeLock, ATakerWaitsForAHolderWithinTheBoundAndNoLonger) {
  const int held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::fchmod(held, 0600), 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<pid_t> taker_id{0};
  std::atomic<bool> returned{false};
  std::error_code taken_ec;
  bool taken = false;
  std::thread taker([&] {
    taker_id = static_cast<pid_t>(::syscall(SYS_gettid));
    taken = static_cast<bool>(take(taken_ec));
    returned = true;
  });
  // Its wait is a sleep between tries of the lock; nothing else in a take sleeps.
  const auto sleeping = [&] {
    std::ifstream call("/proc/self/task/" + std::to_string(taker_id.load()) + "/syscall");
    long number = -1;
    return call >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
  };
  while (!returned && (taker_id == 0 || !sleeping())) std::this_thread::yield();
  EXPECT_FALSE(returned) << "it did not wait: " << taken_ec.message();
  EXPECT_FALSE(stdfs::exists(program_data / "Product")) << "taken while the lock was held";
  ASSERT_EQ(::flock(held, LOCK_UN), 0);
  taker.join();
  EXPECT_TRUE(taken) << taken_ec.message();
  EXPECT_TRUE(qorv::test::is_roots_private_folder(program_data / "Product"));

  // Past the bound.
  stdfs::remove(program_data / "Product");
  const auto before = snapshot(program_data);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  EXPECT_FALSE(take(ec));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ec.value(), 1460);
  EXPECT_GE(waited, fs::kTakeLockWait);
  EXPECT_LT(waited, 2 * fs::kTakeLockWait) << "a wait of about the bound, not more";
  EXPECT_EQ(snapshot(program_data), before);
  ::close(held);
}

// The lock file must be this uid's own regular file with no bits for anyone else; each fixture
// breaks one of these alone (the others hold: a link to a file that would pass, a private file of
// another uid), so only that check can refuse it. Nothing at the name and nothing where a link
// leads is touched.
TEST_F(TakeLock, OnlyTheUidsOwnPrivateLockFileIsUsed) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to make another uid's file";
  put(root.path() / "outside" / "private-lock", "", stdfs::perms(0600));
  const struct {
    const char* what;
    std::function<void()> plant;
    int error;
  } cases[] = {
      {"a link to a private file", [&] { stdfs::create_symlink(root.path() / "outside" / "private-lock", lock); },
       fs::kErrorReparsePointEncountered},
      {"a folder", [&] { stdfs::create_directory(lock), stdfs::permissions(lock, stdfs::perms(0700)); }, 5},
      // Opened like a file (no writer needed, it never waits); only the type check refuses it.
      {"a private FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }, 5},
      {"a private file of another uid",
       [&] {
         put(lock, "", stdfs::perms(0600));
         (void)::chown(lock.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid());
       },
       5},
      {"a file its group may read", [&] { put(lock, "", stdfs::perms(0640)); }, 5},
      {"a file others may read", [&] { put(lock, "", stdfs::perms(0604)); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(lock);
    c.plant();
    const auto before = snapshot(root.path());
    std::error_code ec;
    EXPECT_FALSE(take(ec));
    EXPECT_EQ(ec.value(), c.error);
    EXPECT_EQ(snapshot(root.path()), before);
  }
  stdfs::remove_all(lock);
  std::error_code ec;
  EXPECT_TRUE(take(ec)) << ec.message();
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A user's take orders only her own threads when she may not make her lock at all (she cannot
// write the machine root), but a link planted at her lock's name refuses her take as it refuses
// root's: nothing at the name or where the link leads is touched.
TEST_F(TakeLock, AUsersLockThatIsALinkRefusesHerTake) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const stdfs::path hers = program_data / "hers";
  stdfs::create_directories(hers);
  ASSERT_EQ(::chown(hers.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
  qorv::test::open_way_for_others(root.path(), hers);
  const stdfs::path her_lock = root.path() / (".take-" + std::to_string(qorv::test::second_user_uid()) + ".lock");
  // 0: as expected; 1: taken; 2: refused with another error.
  const auto her_take = [&](bool taken_expected) {
    return qorv::test::run_as_other_user([&] {
      std::error_code ec;
      const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData\\hers"), ec);
      if (!parent) return 3;
      bool made = false;
      std::string aside;
      const bool taken = static_cast<bool>(fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec));
      if (taken_expected) return taken ? 0 : 2;
      return taken ? 1 : ec.value() == fs::kErrorReparsePointEncountered ? 0 : 2;
    });
  };
  stdfs::create_symlink(outside / "victim.txt", her_lock);
  const auto before = qorv::test::what_is_below(root.path());
  EXPECT_EQ(her_take(false), 0) << "1: taken past the link; 2: another error";
  EXPECT_EQ(qorv::test::what_is_below(root.path()), before);
  stdfs::remove(her_lock);
  EXPECT_EQ(her_take(true), 0) << "without a lock she may make, her threads order her takes";
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(her_lock)));
}

}  // namespace
