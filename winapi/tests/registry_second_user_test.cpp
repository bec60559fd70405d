// The registry against a second Linux user: she can open none of the live database's files, so no
// lock of hers holds a write up, and she reads every hive from the copy root publishes after each
// write.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "second_user_locks.h"
#include "sqlite_open.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"

namespace registry_second_user {
// How many of the next renames onto the published copy's name fail as a full disk would.
std::atomic<int> failing_copy_renames{0};
}  // namespace registry_second_user

// This test program's renames.
extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  if (std::string_view(to) == "registry-snapshot.db" && registry_second_user::failing_copy_renames > 0) {
    --registry_second_user::failing_copy_renames;
    errno = ENOSPC;
    return -1;
  }
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto rename = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat"));
  return rename(from_folder, from, to_folder, to);
}

namespace registry_second_user {

using qorv::winapi::test::LockHolder;
using qorv::winapi::test::SecondUser;
using qorv::winapi::test::Signal;
namespace fs = std::filesystem;

const wchar_t* const kSharedKey = L"SOFTWARE\\Qorv\\Shared";
const wchar_t* const kUserSid = L"S-1-5-21-5-6-7-1001";

LSTATUS set_number(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value) {
  return RegSetKeyValueW(root, key, name, REG_DWORD, &value, sizeof(value));
}

// The value, or -1 with the call's error in `error`.
long long number(HKEY root, const wchar_t* key, const wchar_t* name, LSTATUS* error = nullptr) {
  DWORD value = 0, bytes = sizeof(value);
  const LSTATUS rc = RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes);
  if (error) *error = rc;
  return rc == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
}

std::vector<std::string> registry_files(const fs::path& root) {
  return qorv::winapi::test::files_named(root, "registry");
}

// While she holds every lock she can take on every registry file (and another root process keeps
// the registry open), root's writes all succeed and she reads each one from the published copy.
TEST(RegistrySecondUser, HoldingEveryLockSheCanTakeHoldsNoWriteUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  // Both children are forked before this process opens the registry: a connection a child opens to
  // a database its parent had open at the fork would share the parent's SQLite record of that file
  // (its lock counts and shared memory), which no lock of the child's stands behind. The product's
  // own children exec at once.
  Signal written_for_other, written_for_her;

  // Another root process with the registry open, as the service keeps it.
  Signal other_open, other_go;
  const pid_t other = ::fork();
  if (other == 0) {
    const bool read = written_for_other.wait() && number(HKEY_LOCAL_MACHINE, kSharedKey, L"n") == 0;
    other_open.notify();
    other_go.wait();
    ::_exit(read ? 0 : 1);
  }

  Signal holding, done;
  SecondUser dana([&] {
    if (!written_for_her.wait()) return 17;
    LockHolder holder;
    holder.hold_everything(root.path(), "registry");
    // Reads from the copy before root's writes: HKLM; a user's hive and HKCU are not hers to read.
    if (number(HKEY_LOCAL_MACHINE, kSharedKey, L"n") != 0) return 10;
    LSTATUS withheld = ERROR_SUCCESS;
    if (number(HKEY_USERS, (std::wstring(kUserSid) + L"\\Software\\Qorv").c_str(), L"theme", &withheld) != -1 ||
        withheld != ERROR_ACCESS_DENIED)
      return 11;
    if (number(HKEY_CURRENT_USER, L"Software\\Missing", L"x", &withheld) != -1 || withheld != ERROR_ACCESS_DENIED)
      return 12;
    holding.notify();
    if (!done.wait()) return 13;
    // Root's last write is read from the newest copy.
    if (number(HKEY_LOCAL_MACHINE, kSharedKey, L"n") != 50) return 14;
    // Her own writes are refused at once, never waited for.
    LSTATUS error = set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"hers", 1);
    if (error != ERROR_REGISTRY_IO_FAILED) return 15;
    return holder.opened == "registry-snapshot.db " ? 0 : 16;
  });
  ASSERT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 0), ERROR_SUCCESS);
  ASSERT_EQ(set_number(HKEY_USERS, (std::wstring(kUserSid) + L"\\Software\\Qorv").c_str(), L"theme", 7),
            ERROR_SUCCESS);
  written_for_other.notify();
  ASSERT_TRUE(other_open.wait());
  written_for_her.notify();
  ASSERT_TRUE(holding.wait());
  for (DWORD n = 1; n <= 50; ++n) {
    const auto begin = std::chrono::steady_clock::now();
    const LSTATUS rc = set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", n);
    ASSERT_EQ(rc, ERROR_SUCCESS) << "write " << n << " after "
                                 << std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count()
                                 << " s";
  }
  done.notify();
  EXPECT_EQ(dana.wait(), 0);
  other_go.notify();
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The live files are 0600 whatever the umask and whatever mode an older root left them with (its
// database still open elsewhere: open to all, to its group alone, to others alone); the copy is
// 0644, the lock that orders its publishers 0600.
TEST(RegistrySecondUser, OnlyThePublishedCopyIsOpenToOthers) {
  for (const auto& [mask, left] : {std::pair{mode_t{0077}, 0644}, std::pair{mode_t{0002}, 0644},
                                   std::pair{mode_t{0}, 0644}, std::pair{mode_t{0}, 0640},
                                   std::pair{mode_t{0}, 0604}}) {
    SCOPED_TRACE("umask " + std::to_string(mask) + ", left " + std::to_string(left));
    qorv::test::TempMachineRoot root;
    const mode_t old = ::umask(mask);
    // An older root's files, as SQLite made them, still open in another connection.
    sqlite3* older = nullptr;
    ASSERT_EQ(sqlite3_open((root.path() / "registry.db").c_str(), &older), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(older, "PRAGMA journal_mode=WAL; CREATE TABLE older(x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
      fs::permissions(root.path() / name, fs::perms(left));
    EXPECT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1), ERROR_SUCCESS);
    sqlite3_close(older);
    ::umask(old);
    std::map<std::string, unsigned> modes;
    for (const std::string& name : registry_files(root.path())) {
      struct stat st {};
      ASSERT_EQ(::lstat((root.path() / name).c_str(), &st), 0);
      modes[name] = st.st_mode & 07777;
    }
    EXPECT_EQ(modes, (std::map<std::string, unsigned>{{"registry.db", 0600},
                                                       {"registry.db-shm", 0600},
                                                       {"registry.db-wal", 0600},
                                                       {"registry-snapshot.db", 0644},
                                                       {"registry-snapshot.db.lock", 0600}}));
  }
}

// A link, a FIFO or a folder at any of the live files is refused, not followed nor waited on: the
// call fails and the file a link names is left as it was.
TEST(RegistryFiles, WhatStandsAtALiveFileInPlaceOfAFileIsRefused) {
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    for (const char* kind : {"link", "fifo", "folder"}) {
      SCOPED_TRACE(std::string(name) + " " + kind);
      qorv::test::TempMachineRoot root;
      const fs::path outside = root.path() / "outside";
      qorv::test::write_file(outside.string(), "outside");
      fs::permissions(outside, fs::perms(0666));
      const fs::path at = root.path() / name;
      if (std::string(kind) == "link") fs::create_symlink(outside, at);
      if (std::string(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
      }
      if (std::string(kind) == "folder") fs::create_directory(at);
      EXPECT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1), ERROR_REGISTRY_IO_FAILED);
      EXPECT_EQ(qorv::test::read_file(outside.string()), "outside");
      EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0666));
    }
  }
}

// A live file another user made first (the machine root open to all, sticky) is refused, not
// taken: a read or a write fails with an error (never "not found", nor the copy read in its
// place), her file stays hers as it was, and no copy is published from it. Whether she left it
// open to all or to herself alone.
TEST(RegistryFiles, ALiveFileAnotherUserMadeFirstIsRefused) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    for (const mode_t mode : {0666u, 0600u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(mode));
      qorv::test::TempMachineRoot root;
      fs::permissions(root.path(), fs::perms::all | fs::perms::sticky_bit);
      qorv::test::open_way_for_others(root.path(), root.path());
      const fs::path at = root.path() / name;
      ASSERT_EQ(qorv::test::run_as_other_user([&] {
                  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
                  return fd >= 0 && ::fchmod(fd, mode) == 0 && ::close(fd) == 0 ? 0 : 1;
                }),
                0);
      LSTATUS error = ERROR_SUCCESS;
      EXPECT_EQ(number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", &error), -1);
      EXPECT_EQ(error, ERROR_REGISTRY_IO_FAILED);
      EXPECT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1), ERROR_REGISTRY_IO_FAILED);
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, qorv::test::second_user_uid());
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_FALSE(fs::exists(root.path() / "registry-snapshot.db"));
    }
  }
}

// Root's write of n = `value` while she holds the lock file `lock` she made first (the folder open
// to all, sticky): the write's answer, or -1 when it waited on her lock (a bound far past the call,
// only so that such a write fails the test rather than hangs it). Her lock file stays hers.
long long write_beside_her_lock(const fs::path& lock, DWORD value) {
  Signal held, done;
  SecondUser she([&] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    held.notify();
    done.wait();
    return 0;
  });
  if (!held.wait()) return -2;
  auto write = std::async(std::launch::async, [value] { return set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", value); });
  const bool ended = write.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
  done.notify();
  const long long answer = ended ? write.get() : -1;
  EXPECT_EQ(she.wait(), 0);
  struct stat st {};
  EXPECT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, qorv::test::second_user_uid());
  return answer;
}

// A publishing lock another user made first (the machine root open to all, sticky) and holds is
// refused, never waited on: root's write is kept at once, no new copy is published, and her lock
// file stays hers.
TEST(RegistryFiles, APublishingLockAnotherUserMadeFirstIsNeverWaitedOn) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::TempMachineRoot root;
  fs::permissions(root.path(), fs::perms::all | fs::perms::sticky_bit);
  qorv::test::open_way_for_others(root.path(), root.path());
  ASSERT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1), ERROR_SUCCESS);
  const fs::path lock = root.path() / "registry-snapshot.db.lock";
  fs::remove(lock);
  EXPECT_EQ(write_beside_her_lock(lock, 2), ERROR_SUCCESS) << "-1: the write waited on her lock";
  EXPECT_EQ(number(HKEY_LOCAL_MACHINE, kSharedKey, L"n"), 2);
  // The copy of the write before stays, as after any publishing that fails.
  EXPECT_TRUE(fs::exists(root.path() / "registry-snapshot.db"));
}

// A live database that is no database is refused and kept: reads and writes fail (no value is
// "not found"), and no write starts an empty registry over it for later writers to fill.
TEST(RegistryFiles, ADamagedDatabaseIsRefusedAndKept) {
  qorv::test::TempMachineRoot root;
  const std::string db = (root.path() / "registry.db").string();
  const std::string garbage(8192, 'x');
  qorv::test::write_file(db, garbage);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    LSTATUS error = ERROR_SUCCESS;
    EXPECT_EQ(number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", &error), -1);
    EXPECT_EQ(error, ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1), ERROR_REGISTRY_IO_FAILED);
    // Refused at once: no other writer's wait is owed to a file that is no database.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qorv::winapi::detail::busy_wait() / 2);
  }
  EXPECT_EQ(qorv::test::read_file(db), garbage);
  EXPECT_FALSE(fs::exists(root.path() / "registry-snapshot.db"));
}

// A link, a FIFO or a folder at the lock that orders the copy's publishers: the write itself is
// kept, no new copy is published without the lock (the last one stays), and the file a link names
// is left as it was.
TEST(RegistryFiles, WhatStandsAtThePublishingLockInPlaceOfAFilePublishesNothing) {
  for (const char* kind : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(kind);
    qorv::test::TempMachineRoot root;
    ASSERT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1), ERROR_SUCCESS);
    const fs::path outside = root.path() / "outside";
    qorv::test::write_file(outside.string(), "outside");
    fs::permissions(outside, fs::perms(0666));
    const fs::path at = root.path() / "registry-snapshot.db.lock";
    fs::remove(at);
    if (std::string(kind) == "link") fs::create_symlink(outside, at);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    }
    if (std::string(kind) == "folder") fs::create_directory(at);
    EXPECT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 2), ERROR_SUCCESS);
    EXPECT_EQ(number(HKEY_LOCAL_MACHINE, kSharedKey, L"n"), 2);
    EXPECT_TRUE(fs::exists(root.path() / "registry-snapshot.db"));
    EXPECT_EQ(qorv::test::read_file(outside.string()), "outside");
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0666));
  }
}

// A write whose copy cannot be published (its rename onto the copy's name fails, as on a full disk)
// is kept, and the copy published last stays: other uids read the registry as the write before
// left it, never none, until the next write publishes again.
TEST(RegistryFiles, ACopyThatCannotBePublishedKeepsTheLastOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  const fs::path copy = root.path() / "registry-snapshot.db";
  ASSERT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1), ERROR_SUCCESS);
  ASSERT_TRUE(fs::exists(copy));
  failing_copy_renames = 1;
  EXPECT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 2), ERROR_SUCCESS);
  EXPECT_EQ(failing_copy_renames.load(), 0) << "no copy was published";
  failing_copy_renames = 0;
  EXPECT_EQ(number(HKEY_LOCAL_MACHINE, kSharedKey, L"n"), 2);
  for (const std::string& name : registry_files(root.path()))
    EXPECT_EQ(name.find(".new-"), std::string::npos) << "a copy's temporary file left behind";
  const auto read_as_her = [] {
    return qorv::test::run_as_other_user([] {
      LSTATUS error = ERROR_SUCCESS;
      const long long n = number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", &error);
      return n >= 0 ? static_cast<int>(n) : 100 + static_cast<int>(error % 100);
    });
  };
  EXPECT_EQ(read_as_her(), 1) << "100 + the error's last digits: no copy to read";
  ASSERT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 3), ERROR_SUCCESS);
  EXPECT_EQ(read_as_her(), 3);
}

// An older build left the live files open to others and she kept a descriptor of each, with every
// lock she could take: today's build puts new files in their place (what was written kept), so
// her descriptors reach nothing live and no write of root's waits on her locks.
TEST(RegistrySecondUser, HerDescriptorsOfAnOlderBuildsFilesHoldNoWriteUpAfterTheUpgrade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  // The older build: a process with the registry open, its files open to others.
  Signal older_open, older_go;
  const pid_t older = ::fork();
  if (older == 0) {
    bool done = set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1) == ERROR_SUCCESS;
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
      done = done && ::chmod((root.path() / name).c_str(), 0644) == 0;
    older_open.notify();
    older_go.wait();
    ::_exit(done ? 0 : 1);
  }
  ASSERT_TRUE(older_open.wait());
  Signal holding, done;
  SecondUser dana([&] {
    LockHolder holder;
    holder.hold_everything(root.path(), "registry");
    if (holder.opened.find("registry.db-shm ") == std::string::npos) return 10;
    holding.notify();
    if (!done.wait()) return 11;
    // Each file she holds has no name any more.
    for (const int fd : holder.fds) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_nlink != 0) return 12;
    }
    return number(HKEY_LOCAL_MACHINE, kSharedKey, L"n") == 2 ? 0 : 13;
  });
  ASSERT_TRUE(holding.wait());
  older_go.notify();
  int status = 0;
  ASSERT_EQ(::waitpid(older, &status, 0), older);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Today's build, with a short wait so that a write her lock held fails within the test.
  const auto wait = qorv::winapi::detail::busy_wait();
  qorv::winapi::detail::set_busy_wait(std::chrono::seconds(4));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(number(HKEY_LOCAL_MACHINE, kSharedKey, L"n"), 1);
  EXPECT_EQ(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 2), ERROR_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  qorv::winapi::detail::set_busy_wait(wait);
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
    EXPECT_EQ(fs::status(root.path() / name).permissions(), fs::perms(0600)) << name;
  done.notify();
  EXPECT_EQ(dana.wait(), 0);
}

// An older build's process wrote n = 1 and left the live file open to others; this process opens
// it later.
void left_open_by_an_older_process(const qorv::test::TempMachineRoot& root) {
  const pid_t older = ::fork();
  if (older == 0) ::_exit(set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 1) == ERROR_SUCCESS ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(older, &status, 0), older);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::permissions(root.path() / "registry.db", fs::perms(0644));
}

// The lock that orders replacements, made first and held by her in a root open to all, is refused,
// never waited on: root's call fails at once, and the file open to others stays as it was.
TEST(RegistryFiles, AReplacingLockAnotherUserMadeFirstIsNeverWaitedOn) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::TempMachineRoot root;
  ASSERT_NO_FATAL_FAILURE(left_open_by_an_older_process(root));
  fs::permissions(root.path(), fs::perms::all | fs::perms::sticky_bit);
  qorv::test::open_way_for_others(root.path(), root.path());
  EXPECT_EQ(write_beside_her_lock(root.path() / ".replace.lock", 2), ERROR_REGISTRY_IO_FAILED)
      << "-1: the replacement waited on her lock";
  EXPECT_EQ(fs::status(root.path() / "registry.db").permissions(), fs::perms(0644));
}

// Root's own lock that orders replacements, left open to her by an older build (to others, or to
// her group), is never waited on while she holds it: root's call fails at once and the file open to
// others stays as it was.
TEST(RegistryFiles, RootsOwnReplacingLockSheMayOpenIsNeverWaitedOn) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  for (const auto& [mode, her_group] : {std::pair{0604, false}, std::pair{0640, true}}) {
    SCOPED_TRACE(std::to_string(mode));
    qorv::test::TempMachineRoot root;
    ASSERT_NO_FATAL_FAILURE(left_open_by_an_older_process(root));
    qorv::test::open_way_for_others(root.path(), root.path());
    const fs::path lock = root.path() / ".replace.lock";
    const int made = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::fchmod(made, mode), 0);
    ASSERT_EQ(::fchown(made, 0, her_group ? qorv::test::second_user_gid() : 0), 0);
    ::close(made);
    Signal held, done;
    SecondUser she([&] {
      const int fd = ::open(lock.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 1;
      held.notify();
      done.wait();
      return 0;
    });
    ASSERT_TRUE(held.wait());
    auto write = std::async(std::launch::async, [] { return set_number(HKEY_LOCAL_MACHINE, kSharedKey, L"n", 2); });
    // A bound far past the call, only so that a write that waits on her fails the test, not hangs it.
    const bool ended = write.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
    done.notify();
    EXPECT_TRUE(ended) << "the replacement waited on her hold of root's lock";
    if (ended) {
      EXPECT_EQ(write.get(), ERROR_REGISTRY_IO_FAILED);
    }
    EXPECT_EQ(she.wait(), 0);
    EXPECT_EQ(fs::status(root.path() / "registry.db").permissions(), fs::perms(0644));
  }
}

// What not every uid may read stays out of the copy: each user's hive (HKCU of her processes) and
// HKLM\SAM and HKLM\SECURITY, none of their bytes in the file; she is refused them, never told they
// are missing, and reads HKLM and the default user's hive.
TEST(RegistrySecondUser, TheCopyHoldsOnlyWhatEveryUserMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  const auto set_text = [](HKEY hive, const wchar_t* key, const std::wstring& text) {
    return RegSetKeyValueW(hive, key, L"text", REG_SZ, text.c_str(),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  };
  const std::wstring user_key = std::wstring(kUserSid) + L"\\Software\\Qorv";
  ASSERT_EQ(set_text(HKEY_USERS, user_key.c_str(), L"hive-of-dana"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(HKEY_CURRENT_USER, L"Software\\Qorv", L"hive-of-system"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(HKEY_LOCAL_MACHINE, L"SAM\\Qorv", L"accounts-of-the-machine"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(HKEY_USERS, L".DEFAULT\\Software\\Qorv", L"default-of-all"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(HKEY_LOCAL_MACHINE, kSharedKey, L"machine-of-all"), ERROR_SUCCESS);
  const std::string bytes = qorv::test::read_file((root.path() / "registry-snapshot.db").string());
  const auto held = [&](std::wstring_view text) {
    std::string utf16;
    for (const wchar_t c : text) utf16 += {static_cast<char>(c), '\0'};
    return bytes.find(utf16) != std::string::npos;
  };
  EXPECT_FALSE(held(L"hive-of-dana"));
  EXPECT_FALSE(held(L"hive-of-system"));
  EXPECT_FALSE(held(L"accounts-of-the-machine"));
  EXPECT_TRUE(held(L"default-of-all"));
  EXPECT_TRUE(held(L"machine-of-all"));
  EXPECT_EQ(qorv::test::run_as_other_user([&] {
              const auto read = [](HKEY hive, const wchar_t* key) {
                wchar_t text[64] = {};
                DWORD size = sizeof(text);
                const LSTATUS rc = RegGetValueW(hive, key, L"text", RRF_RT_REG_SZ, nullptr, text, &size);
                return rc == ERROR_SUCCESS ? std::wstring(text) : L"error " + std::to_wstring(rc);
              };
              const std::wstring denied = L"error " + std::to_wstring(ERROR_ACCESS_DENIED);
              if (read(HKEY_LOCAL_MACHINE, kSharedKey) != L"machine-of-all") return 10;
              if (read(HKEY_USERS, L".DEFAULT\\Software\\Qorv") != L"default-of-all") return 11;
              if (read(HKEY_USERS, (std::wstring(kUserSid) + L"\\Software\\Qorv").c_str()) != denied) return 12;
              if (read(HKEY_CURRENT_USER, L"Software\\Qorv") != denied) return 13;
              if (read(HKEY_LOCAL_MACHINE, L"SAM\\Qorv") != denied) return 14;
              return 0;
            }),
            0);
}

}  // namespace registry_second_user
