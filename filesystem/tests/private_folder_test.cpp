// A privileged writer's own folder: made or opened without following, refused when someone else
// may write to it, and its files made, read, replaced and removed through the opened folder only,
// so that a link at a file's name or in the folder's place is never written through.

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem.h"
#include "filesystem/private_folder.h"
#include "fs_test_support.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "test_support/command.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

class PrivateFolder : public qorv::fs_test::MachineTest {
 protected:
  fs::folder_handle open(bool& made, std::error_code& ec) {
    return fs::open_private_folder(fs::path("C:\\ProgramData\\Product"), made, ec);
  }
};

// Made with exactly its owner's bits plus reading and searching for everyone, whatever the umask
// (the narrowest, and one that leaves the group writing), then opened as it is.
TEST_F(PrivateFolder, IsMadeOnceAndThenOpened) {
  for (const mode_t mask : {0777u, 0002u}) {
    SCOPED_TRACE(mask);
    stdfs::remove_all(root.drive_c("ProgramData"));
    stdfs::create_directories(root.drive_c("ProgramData"));
    bool made = false;
    std::error_code ec;
    const mode_t previous = ::umask(mask);
    const bool opened = static_cast<bool>(open(made, ec));
    ::umask(previous);
    EXPECT_TRUE(opened) << ec.message();
    EXPECT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(open(made, ec));
    EXPECT_FALSE(made);
  }
}

// A folder others may write to (one a user made first), a link in the folder's place or on its
// way: nothing is opened, nothing changes where the link leads.
TEST_F(PrivateFolder, FolderOthersCouldChangeOrALinkIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    int error;
  } cases[] = {
      {"writable by others", [&] { stdfs::create_directories(folder), stdfs::permissions(folder, stdfs::perms::all); }, 5},
      // Under umask 0002 a folder is made so: its group may plant links as well as anyone.
      {"writable by its group only",
       [&] {
         stdfs::create_directories(folder);
         stdfs::permissions(folder, stdfs::perms::owner_all | stdfs::perms::group_all | stdfs::perms::others_read |
                                        stdfs::perms::others_exec);
       },
       5},
      {"link in its place", [&] { stdfs::create_directories(folder.parent_path()), stdfs::create_directory_symlink(outside, folder); },
       fs::kErrorReparsePointEncountered},
      {"link on the way", [&] { stdfs::create_directory_symlink(outside, folder.parent_path()); },
       fs::kErrorReparsePointEncountered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(folder.parent_path());
    c.plant();
    const auto before = snapshot(outside);
    bool made = true;
    std::error_code ec;
    EXPECT_FALSE(open(made, ec));
    EXPECT_EQ(ec.value(), c.error);
    EXPECT_FALSE(made);
    EXPECT_EQ(snapshot(outside), before);
  }
}

// The opener takes a private folder of root's or of the uid it runs as, and no one else's: a real
// second user's folder at the name, private to her, is refused to root (5) and left as it is; she,
// opening the same name, takes her own and root's.
TEST_F(PrivateFolder, AFolderOfRootsOrTheOpenersOwnIsTakenAnotherUsersRefused) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const struct {
    const char* what;
    bool hers;          // the folder at the name is the second user's
    bool opened_by_her;
    bool taken;
  } cases[] = {
      {"hers, opened by root", true, false, false},
      {"hers, opened by her", true, true, true},
      {"root's, opened by her", false, true, true},
      {"root's, opened by root", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (c.hers) {
      ASSERT_EQ(::chown(folder.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
    }
    qorv::test::let_second_user_reach(root.path(), folder);
    const auto before = snapshot(root.drive_c("ProgramData"));
    // 0: taken, not made; 1: refused with 5; 2: anything else.
    const auto answer = [&] {
      bool made = true;
      std::error_code ec;
      const fs::folder_handle opened = open(made, ec);
      return opened && !made ? 0 : !opened && ec.value() == 5 ? 1 : 2;
    };
    EXPECT_EQ(c.opened_by_her ? qorv::test::run_as_second_user(answer) : answer(), c.taken ? 0 : 1);
    EXPECT_EQ(snapshot(root.drive_c("ProgramData")), before);
  }
}

TEST_F(PrivateFolder, FilesAreReachedThroughTheOpenedFolderOnly) {
  stdfs::create_directories(root.drive_c("ProgramData"));
  bool made = false;
  std::error_code ec;
  fs::folder_handle opened = open(made, ec);
  ASSERT_TRUE(opened);
  // The folder renamed away and a link put in its place: the opened folder is still the one used.
  stdfs::rename(folder, folder.parent_path() / "moved");
  stdfs::create_directory_symlink(outside, folder);
  fs::replace_file_at(opened.get(), "record.json", "one", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(slurp(folder.parent_path() / "moved/record.json"), "one");
  EXPECT_FALSE(stdfs::exists(outside / "record.json"));
  stdfs::remove(folder);
  stdfs::rename(folder.parent_path() / "moved", folder);

  // A link planted at a file's name is replaced as the link itself, never written through.
  stdfs::remove(folder / "record.json");
  stdfs::create_symlink(outside / "victim.txt", folder / "record.json");
  fs::replace_file_at(opened.get(), "record.json", "two", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
  EXPECT_EQ(slurp(folder / "record.json"), "two");
  EXPECT_FALSE(stdfs::is_symlink(folder / "record.json"));
  EXPECT_EQ(stdfs::status(folder / "record.json").permissions() & ~stdfs::perms::owner_all, stdfs::perms::none);

  // Appending refuses a link and a file with a second name; reading refuses a link.
  stdfs::create_symlink(outside / "victim.txt", folder / "journal");
  EXPECT_FALSE(fs::open_append_at(opened.get(), "journal", ec));
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  bool whole = false;
  EXPECT_EQ(fs::read_file_at(opened.get(), "journal", 100, whole, ec), "");
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  stdfs::remove(folder / "journal");
  put(folder / "journal", "line\n");
  stdfs::create_hard_link(folder / "journal", outside / "second-name");
  EXPECT_FALSE(fs::open_append_at(opened.get(), "journal", ec));
  EXPECT_EQ(ec.value(), 5);
  stdfs::remove(outside / "second-name");
  fs::file_handle journal = fs::open_append_at(opened.get(), "journal", ec);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal.last_byte(), '\n');
  EXPECT_TRUE(journal.append("next", true, ec));
  EXPECT_EQ(journal.last_byte(), 't');
  EXPECT_EQ(slurp(folder / "journal"), "line\nnext");
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");

  // A bounded read says whether it saw everything.
  EXPECT_EQ(fs::read_file_at(opened.get(), "journal", 4, whole, ec), "line");
  EXPECT_FALSE(whole);
  EXPECT_EQ(fs::read_file_at(opened.get(), "journal", 9, whole, ec), "line\nnext");
  EXPECT_TRUE(whole);
  EXPECT_EQ(fs::read_file_at(opened.get(), "missing", 9, whole, ec), "");
  EXPECT_EQ(ec.value(), 2);

  // Removal takes a link itself away and leaves a folder.
  stdfs::create_symlink(outside / "victim.txt", folder / "link");
  stdfs::create_directories(folder / "sub");
  EXPECT_EQ(fs::entry_type_at(opened.get(), "LINK", ec), fs::file_type::symlink);
  EXPECT_TRUE(fs::remove_file_at(opened.get(), "link", ec));
  EXPECT_FALSE(fs::remove_file_at(opened.get(), "link", ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::remove_file_at(opened.get(), "sub", ec));
  EXPECT_TRUE(ec);
  EXPECT_TRUE(stdfs::is_directory(folder / "sub"));
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
  EXPECT_EQ(fs::entry_type_at(opened.get(), "link", ec), fs::file_type::not_found);
  EXPECT_TRUE(fs::sync_folder(opened.get(), ec));
}

TEST_F(PrivateFolder, ReplacementNamesAreKnownAndMovingAsideKeepsTheEntry) {
  EXPECT_TRUE(fs::is_replacement_name("record.json", "record.json.0123456789ab"));
  for (const char* other : {"record.json", "record.json.0123456789a", "record.json.0123456789abc",
                            "record.json.0123456789aB", "record.json.unreadable-2026", "record.jsonx0123456789ab"})
    EXPECT_FALSE(fs::is_replacement_name("record.json", other)) << other;

  stdfs::create_directories(folder);
  stdfs::create_directory_symlink(outside, folder / "data");
  std::error_code ec;
  fs::folder_handle opened = fs::open_folder_no_follow(fs::path("C:\\ProgramData\\Product"), ec);
  ASSERT_TRUE(opened);
  const std::string aside = fs::move_aside_at(opened.get(), "data", ".untrusted-", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(aside.rfind("data.untrusted-", 0), 0u);
  EXPECT_TRUE(stdfs::is_symlink(folder / aside));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder / "data")));
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
}

// A folder at a name anyone may take first: what a real second user put there (a folder of theirs,
// one their group may write to, a link, a FIFO) is moved aside as it is and the folder made anew;
// the files in it are judged on the entry itself, a link or a file with a second name never private.
TEST_F(PrivateFolder, WhatAnotherUserPutAtTheNameIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  stdfs::create_directories(folder.parent_path());
  stdfs::permissions(folder.parent_path(), stdfs::perms::all | stdfs::perms::sticky_bit);
  qorv::test::open_way_for_others(root.path(), folder.parent_path());
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a folder of theirs", [&] { stdfs::create_directory(folder), put(folder / "theirs.txt", "theirs"); }},
      {"a folder their group may write to",
       [&] { stdfs::create_directory(folder), stdfs::permissions(folder, stdfs::perms(0775)); }},
      {"a link", [&] { stdfs::create_directory_symlink(outside, folder); }},
      {"a FIFO", [&] { ::mkfifo(folder.c_str(), 0666); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(folder);
    for (const auto& entry : stdfs::directory_iterator(folder.parent_path())) stdfs::remove_all(entry.path());
    ASSERT_EQ(qorv::test::run_as_other_user([&] { return c.plant(), 0; }), 0);
    const auto planted = snapshot(folder);
    const auto before = snapshot(outside);
    bool made = false;
    std::string aside;
    std::error_code ec;
    const fs::folder_handle opened =
        fs::take_private_folder(fs::path("C:\\ProgramData\\Product"), ".untrusted-", made, aside, ec);
    ASSERT_TRUE(opened) << ec.message();
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::is_private_folder(opened.get()));
    EXPECT_EQ(aside.rfind("Product.untrusted-", 0), 0u) << aside;
    EXPECT_EQ(snapshot(folder.parent_path() / aside), planted);
    EXPECT_EQ(snapshot(outside), before);
  }

  // Entries of the private folder as they are.
  bool made = false;
  std::string aside;
  std::error_code ec;
  const fs::folder_handle opened = fs::take_private_folder(fs::path("C:\\ProgramData\\Product"), ".untrusted-", made, aside, ec);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(aside.empty());
  put(folder / "Mine.txt", "mine", stdfs::perms(0644));
  put(folder / "shared.txt", "x", stdfs::perms(0664));
  put(folder / "twice.txt", "x", stdfs::perms(0644));
  stdfs::create_hard_link(folder / "twice.txt", root.path() / "second-name");
  stdfs::create_symlink(folder / "Mine.txt", folder / "link");
  EXPECT_TRUE(fs::entry_info_at(opened.get(), "mine.txt", ec).private_file) << "found as a path element is";
  for (const char* name : {"shared.txt", "twice.txt", "link", "missing"})
    EXPECT_FALSE(fs::entry_info_at(opened.get(), name, ec).private_file) << name;
  EXPECT_EQ(fs::entry_info_at(opened.get(), "link", ec).type, fs::file_type::symlink);
  EXPECT_EQ(fs::entry_info_at(opened.get(), "missing", ec).type, fs::file_type::not_found);
  EXPECT_FALSE(ec);
  const auto written = fs::entry_info_at(opened.get(), "Mine.txt", ec).last_written;
  EXPECT_LT(std::chrono::abs(written - std::chrono::system_clock::now()), std::chrono::minutes(5));
}

// A real second user re-making her entry at the name in a tight loop under the platform's
// ProgramData (sticky, open to all) never makes the privileged process refuse its private folder:
// each take costs a bounded number of attempts. Both ways in: a private folder at a name anyone may
// take (the log, dump and crash kit folders) and the product's data folder.
TEST_F(PrivateFolder, ASpinningUserCostsABoundedNumberOfAttempts) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  ASSERT_EQ(stdfs::status(program_data).permissions(), stdfs::perms::all | stdfs::perms::sticky_bit);
  qorv::test::open_way_for_others(root.path(), program_data);
  const struct {
    const char* loop;
    int (*make)(const char*);
    int (*remove)(const char*);
  } loops[] = {
      {"mkdir and rmdir", [](const char* p) { return ::mkdir(p, 0777); }, [](const char* p) { return ::rmdir(p); }},
      {"symlink and unlink", [](const char* p) { return ::symlink("/", p); }, [](const char* p) { return ::unlink(p); }},
  };
  for (const auto& loop : loops) {
    for (const bool data_folder : {false, true}) {
      SCOPED_TRACE(std::string(loop.loop) + (data_folder ? ", data folder" : ", private folder"));
      const stdfs::path stop = program_data / "stop";
      const stdfs::path spinning = program_data / "spinning";
      const pid_t user = qorv::test::start_as_other_user([&] {
        // Bounded: the parent's takes end long before; the stop mark ends it sooner.
        for (long i = 0; i < 50000000; ++i) {
          if (loop.make(folder.c_str()) == 0) {
            if (i < 1000 && !stdfs::exists(spinning)) put(spinning, "");
            loop.remove(folder.c_str());
          }
          if ((i & 1023) == 0 && stdfs::exists(stop)) return 0;
        }
        return 1;
      });
      ASSERT_GT(user, 0);
      // Her loop runs before the first take.
      ASSERT_TRUE(qorv::test::wait_for_file(spinning));
      constexpr int kTakes = 300;
      int refused = 0;
      std::string errors;
      int most = 0;
      long total = 0;
      for (int take = 0; take < kTakes; ++take) {
        std::error_code ec;
        int attempts = 0;
        bool opened = false;
        if (data_folder) {
          std::string aside;
          opened = fs::open_data_folder(fs::path("C:\\ProgramData\\Product"), ec, &aside, &attempts) != nullptr;
        } else {
          bool made = false;
          std::string aside;
          const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
          ASSERT_TRUE(parent);
          const fs::folder_handle taken =
              fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec, &attempts);
          opened = static_cast<bool>(taken) && fs::is_private_folder(taken.get());
        }
        if (!opened) {
          ++refused;
          errors += " take " + std::to_string(take) + ": " + std::to_string(ec.value()) + " " + ec.message() + ";";
        }
        most = std::max(most, attempts);
        total += attempts;
        EXPECT_TRUE(qorv::test::is_roots_private_folder(folder)) << take;
        // The name is given up again, for her loop to go on; what was moved aside is hers, empty.
        for (const auto& entry : stdfs::directory_iterator(program_data))
          if (entry.path().filename().string().rfind("Product", 0) == 0) stdfs::remove(entry.path(), ec);
      }
      put(stop, "");
      EXPECT_EQ(qorv::test::wait_for_other_user(user), 0);
      stdfs::remove(stop);
      stdfs::remove(spinning);
      EXPECT_EQ(refused, 0) << errors;
      EXPECT_LE(most, fs::kTakeAttempts);
      std::cout << loop.loop << (data_folder ? ", data folder" : ", private folder") << ": " << kTakes
                << " takes, " << refused << " refused, attempts at most " << most << ", " << total << " in all\n";
    }
  }
}

// Takers of one uid starting at once at a name where another uid's entry stands, `takers` threads
// of this process or forked processes: empty when every one got the one folder left at the name,
// the entry moved aside once and nothing else left in `parent`, else what went wrong. Run as root
// and as a second uid alike (so nothing here may assert).
std::string takers_at_once(const stdfs::path& parent, const std::string& name, int takers, bool processes) {
  // Every taker opens the parent, counts itself in and sleeps until all are in, then takes: the last
  // one in wakes them all at once. A futex on the shared count, not a spin: spinning takers took the
  // processor the others needed to come in, and on a loaded machine most of the test's time.
  auto* ready = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (ready == MAP_FAILED) return "no shared memory";
  new (ready) std::atomic<int>(0);
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  int* const count = reinterpret_cast<int*>(ready);
  const auto take = [&] {
    std::error_code ec;
    const fs::folder_handle opened = fs::open_folder_no_follow(fs::path(parent.string()), ec);
    // Not private: the takers may be processes sharing the page.
    if (ready->fetch_add(1) + 1 == takers) ::syscall(SYS_futex, count, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    for (int in = ready->load(); in < takers; in = ready->load())
      ::syscall(SYS_futex, count, FUTEX_WAIT, in, nullptr, nullptr, 0);
    bool made = false;
    std::string aside;
    const fs::folder_handle mine = fs::take_private_folder_at(opened.get(), name, ".untrusted-", made, aside, ec);
    struct stat st {};
    return mine && ::fstat(mine.get(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  std::vector<ino_t> taken(static_cast<std::size_t>(takers), 0);
  if (processes) {
    std::vector<std::pair<pid_t, int>> children;
    for (int t = 0; t < takers; ++t) {
      int result[2];
      if (::pipe(result) != 0) return "no pipe";
      const pid_t child = ::fork();
      if (child == 0) {
        const ino_t ino = take();
        _exit(::write(result[1], &ino, sizeof ino) == sizeof ino ? 0 : 1);
      }
      ::close(result[1]);
      children.emplace_back(child, result[0]);
    }
    for (std::size_t t = 0; t < children.size(); ++t) {
      if (::read(children[t].second, &taken[t], sizeof(ino_t)) != sizeof(ino_t)) taken[t] = 0;
      ::close(children[t].second);
      int status = 0;
      ::waitpid(children[t].first, &status, 0);
    }
  } else {
    std::vector<std::thread> threads;
    for (int t = 0; t < takers; ++t) threads.emplace_back([&, t] { taken[static_cast<std::size_t>(t)] = take(); });
    for (auto& thread : threads) thread.join();
  }
  ::munmap(ready, sizeof(std::atomic<int>));
  struct stat at_name {};
  if (::lstat((parent / name).c_str(), &at_name) != 0) return "nothing at the name";
  std::string wrong;
  for (int t = 0; t < takers; ++t)
    if (taken[static_cast<std::size_t>(t)] != at_name.st_ino) wrong += " taker " + std::to_string(t);
  if (!wrong.empty()) return "not the folder at the name:" + wrong;
  int entries = 0;
  int moved = 0;
  for (const auto& entry : stdfs::directory_iterator(parent)) {
    ++entries;
    moved += stdfs::exists(entry.path() / "theirs");
  }
  if (moved != 1 || entries != 2) return std::to_string(entries) + " entries, the planted one moved " + std::to_string(moved);
  return {};
}

// Privileged takers at once, with her folder at the name: they take the name one at a time, so
// the first moves her folder aside and every other finds its folder there; none is ever handed a
// folder that is then moved away. Threads and processes of root, and the threads of a uid that may
// not write the machine root (her own folder at the name, one others may write to).
TEST_F(PrivateFolder, PrivilegedTakersAtOnceAllGetTheOneFolderAtTheName) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::open_way_for_others(root.path(), program_data);
  constexpr int kRounds = 40;
  const struct {
    int takers;
    bool processes;
  } cases[] = {{2, false}, {3, false}, {4, false}, {8, false}, {3, true}, {4, true}, {8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.takers) + (c.processes ? " processes" : " threads"));
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& entry : stdfs::directory_iterator(program_data)) stdfs::remove_all(entry.path());
      ASSERT_EQ(qorv::test::run_as_other_user([&] { return stdfs::create_directory(folder), put(folder / "theirs", "x"), 0; }),
                0);
      const std::string wrong = takers_at_once(program_data, "Product", c.takers, c.processes);
      ASSERT_EQ(wrong, "") << "round " << round;
    }
  }
  // Her own takes, where her uid may not make its lock in the machine root: her threads still
  // take one at a time.
  for (const auto& entry : stdfs::directory_iterator(program_data)) stdfs::remove_all(entry.path());
  EXPECT_EQ(qorv::test::run_as_other_user([&] {
              const stdfs::path hers = program_data / "hers";
              stdfs::create_directory(hers);
              for (int round = 0; round < kRounds; ++round) {
                for (const auto& entry : stdfs::directory_iterator(hers)) stdfs::remove_all(entry.path());
                stdfs::create_directory(hers / "Product");
                stdfs::permissions(hers / "Product", stdfs::perms::all);
                put(hers / "Product" / "theirs", "x");
                if (!takers_at_once(hers, "Product", 4, false).empty()) return 1;
              }
              return 0;
            }),
            0);
}

// The takes of one uid wait for each other under a lock in the machine root that no other uid can
// plant or open. A take that waits past kTakeLockWait (a taker of its uid stuck with the lock) is
// refused with 1460, and a lock file that is not the uid's own private regular file refuses every
// take: in both, nothing at the name is touched.
TEST_F(PrivateFolder, TakesOfOneUidWaitUnderALockNoOtherUidCanHold) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::open_way_for_others(root.path(), program_data);
  const stdfs::path lock = root.path() / (".take-" + std::to_string(::geteuid()) + ".lock");
  const auto she_opens_the_lock = [&] {
    return qorv::test::run_as_other_user([&] { return ::open(lock.c_str(), O_RDONLY | O_CREAT, 0666) >= 0; });
  };
  EXPECT_EQ(she_opens_the_lock(), 0) << "planted";
  ASSERT_EQ(qorv::test::run_as_other_user([&] { return stdfs::create_directory(folder), put(folder / "theirs", "x"), 0; }),
            0);
  const auto planted = snapshot(program_data);
  const auto take = [&](std::error_code& ec) {
    const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
    bool made = false;
    std::string aside;
    return fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec);
  };
  {
    // This test, through a descriptor of its own, stands for a stuck taker of root's.
    const int held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(she_opens_the_lock(), 0) << "opened";
    const auto start = std::chrono::steady_clock::now();
    std::error_code ec;
    EXPECT_FALSE(take(ec));
    EXPECT_EQ(ec.value(), 1460);
    EXPECT_GE(std::chrono::steady_clock::now() - start, fs::kTakeLockWait);
    EXPECT_EQ(snapshot(program_data), planted);
    ::close(held);
  }
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { stdfs::create_symlink(outside / "victim.txt", lock); }},
      {"a folder", [&] { stdfs::create_directory(lock); }},
      {"a file of another uid",
       [&] { put(lock, ""), (void)::chown(lock.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()); }},
      {"a file others may read", [&] { put(lock, "", stdfs::perms(0644)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(lock);
    c.plant();
    const auto before = snapshot(outside);
    std::error_code ec;
    EXPECT_FALSE(take(ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(snapshot(program_data), planted);
    EXPECT_EQ(snapshot(outside), before);
  }
  stdfs::remove_all(lock);
  std::error_code ec;
  EXPECT_TRUE(take(ec)) << ec.message();
  EXPECT_TRUE(qorv::test::is_roots_private_folder(folder));
}

// Which of its two renames a take tries first is a coin: over takes of a name held by a folder
// that is not private (so that each take renames), both orders are reached. The first rename of
// each take, seen at its system call; a marker call separates the takes.
TEST_F(PrivateFolder, EachTakeTriesEitherRenameFirst) {
  stdfs::create_directories(folder);
  constexpr int kTakes = 24;
  std::vector<std::uint64_t> first;  // the first rename's flags of each take
  bool seen = false;
  const int code = qorv::fs_test::run_traced(
      [&] {
        std::error_code ec;
        const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
        for (int i = 0; i < kTakes; ++i) {
          if (::chmod(folder.c_str(), 0777) != 0) return 1;  // open to all: not private, taken again
          ::getppid();  // a take starts
          bool made = false;
          std::string aside;
          if (!fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec) || aside.empty())
            return 2;
        }
        return 0;
      },
      [&](const qorv::fs_test::traced_call& call) {
        if (call.nr == SYS_getppid) seen = false;
        if (call.nr == SYS_renameat2 && !seen && call.text(3) == "Product") {
          first.push_back(call.args[4]);
          seen = true;
        }
      });
  if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
  ASSERT_EQ(code, 0);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kTakes));
  EXPECT_GT(std::count(first.begin(), first.end(), static_cast<std::uint64_t>(RENAME_EXCHANGE)), 0) << "never swapped first";
  EXPECT_GT(std::count(first.begin(), first.end(), static_cast<std::uint64_t>(RENAME_NOREPLACE)), 0) << "never put first";
}

// A user who turns back every attempt (she makes a folder at the name before each look, and
// changes it before each rename in the way that rename does not expect: none there for a swap,
// one there for a put) costs a take exactly kTakeAttempts attempts, then it is refused with 5; let
// the last attempt through, the take succeeds on it. Both takers count their attempts.
TEST_F(PrivateFolder, ATakeIsRefusedAfterExactlyItsAttempts) {
  const struct {
    bool data_folder;
    int let_through;  // the attempt she no longer turns back; 0: none
  } cases[] = {{false, 0}, {false, fs::kTakeAttempts}, {true, 0}, {true, fs::kTakeAttempts}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data_folder ? "open_data_folder" : "take_private_folder_at") + " letting through " +
                 std::to_string(c.let_through));
    for (const auto& e : stdfs::directory_iterator(program_data)) stdfs::remove_all(e.path());
    int attempt = 0;
    const auto hers = [&] {
      std::error_code ignored;
      if (!stdfs::is_directory(folder)) stdfs::create_directory(folder);
      stdfs::permissions(folder, stdfs::perms::all, ignored);
    };
    const int code = qorv::fs_test::run_traced(
        [&] {
          std::error_code ec;
          int attempts = 0;
          bool taken = false;
          if (c.data_folder) {
            taken = fs::open_data_folder(fs::path("C:\\ProgramData\\Product"), ec, nullptr, &attempts) != nullptr;
          } else {
            const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
            bool made = false;
            std::string aside;
            taken = static_cast<bool>(fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec, &attempts));
          }
          if (!taken && ec.value() != 5) return 99;
          return attempts + (taken ? 100 : 0);
        },
        [&](const qorv::fs_test::traced_call& call) {
          if (call.nr == SYS_mkdirat && call.text(1) == "Product") ++attempt;
          if (attempt == c.let_through) return;
          if (call.nr == SYS_mkdirat && call.text(1) == "Product") hers();
          if (call.nr == SYS_renameat2 && call.text(3) == "Product") {
            if (call.args[4] == static_cast<std::uint64_t>(RENAME_EXCHANGE)) stdfs::remove_all(folder);
            if (call.args[4] == static_cast<std::uint64_t>(RENAME_NOREPLACE)) hers();
          }
        });
    if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
    EXPECT_EQ(code, fs::kTakeAttempts + (c.let_through != 0 ? 100 : 0));
  }
}

}  // namespace

namespace {

// A settled folder is opened for the user a process runs as, not for root alone: her private
// folder in a parent she owns, sticky or not, or in root's sticky folder; a missing folder is
// missing (2), never made. Run as a real second uid.
TEST_F(PrivateFolder, ASettledFolderIsOpenedForTheUserItRunsAs) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const uid_t user = qorv::test::second_user_uid();
  const gid_t group = qorv::test::second_user_gid();
  const struct {
    const char* what;
    const char* parent;
    mode_t parent_mode;
    bool parent_hers;
  } cases[] = {
      {"her sticky folder", "hers_sticky", 01777, true},
      {"her own folder", "hers", 0755, true},
      {"root's sticky folder", "roots_sticky", 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path parent = root.drive_c(c.parent);
    qorv::test::create_folders(parent / "Upd");
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    if (c.parent_hers) {
      ASSERT_EQ(::chown(parent.c_str(), user, group), 0);
    }
    ASSERT_EQ(::chown((parent / "Upd").c_str(), user, group), 0);
    qorv::test::let_second_user_reach(root.path(), parent / "Upd");
    const std::string where = std::string("C:\\") + c.parent + "\\Upd";
    const int status = qorv::test::run_as_second_user([&] {
      std::error_code ec;
      if (!fs::open_settled_folder(fs::path(where), ec)) return 10 + ec.value() % 100;
      return fs::open_settled_folder(fs::path(where + "-missing"), ec) || ec.value() != 2 ? 2 : 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// Another privileged process (no taker: it makes its folder by its name) puts its private folder at
// the name between the take's look and its rename: the take's swap moves that folder aside, sees it
// private and gives it back, and the take then uses it as it is. The seam holds the race open at
// each of eight takes, whose first rename (the swap or the put) is each a coin's toss.
TEST_F(PrivateFolder, APrivateFolderMadeAtTheNameDuringATakeIsGivenBackAndUsed) {
  const stdfs::path program_data = root.drive_c("ProgramData");
  stdfs::create_directories(program_data);
  static ino_t theirs;
  static int calls;
  struct Seam {
    Seam() {
      fs::detail::take_before_rename = [](int parent, const std::string& name) {
        if (calls++ != 0) return;
        // What stood there (open to others' writing) goes; the other process makes its own.
        struct stat st {};
        if (::renameat(parent, name.c_str(), parent, (name + "-gone").c_str()) != 0 ||
            ::mkdirat(parent, name.c_str(), 0700) != 0 || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return;
        theirs = st.st_ino;
      };
    }
    ~Seam() { fs::detail::take_before_rename = nullptr; }
  } seam;
  for (int take = 0; take < 8; ++take) {
    SCOPED_TRACE(take);
    theirs = 0;
    calls = 0;
    stdfs::create_directory(program_data / "Product");
    stdfs::permissions(program_data / "Product", stdfs::perms::all);
    std::error_code ec;
    const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
    ASSERT_TRUE(parent) << ec.message();
    bool made = true;
    std::string aside = "x";
    const fs::folder_handle taken = fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec);
    ASSERT_TRUE(taken) << ec.message();
    ASSERT_NE(theirs, ino_t(0)) << "the seam made nothing";
    struct stat st {};
    ASSERT_EQ(::fstat(taken.get(), &st), 0);
    EXPECT_EQ(st.st_ino, theirs) << "the other process's folder was not used";
    EXPECT_FALSE(made);
    EXPECT_TRUE(aside.empty()) << aside;
    ASSERT_EQ(::stat((program_data / "Product").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, theirs) << "the other process's folder was moved away";
    // Nothing else is left: the fresh folder the take made is gone again.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(program_data)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Product", "Product-gone"}));
    stdfs::remove_all(program_data / "Product");
    stdfs::remove_all(program_data / "Product-gone");
  }
}

// A take acts on a single name of its parent: a path into a folder inside, the parent's parent,
// the parent itself, an empty name and the platform's separator are refused (123) before anything
// is made, locked or moved anywhere.
TEST_F(PrivateFolder, ATakeRefusesAnythingButASingleName) {
  stdfs::create_directories(root.drive_c("ProgramData/inside"));
  std::error_code ec;
  const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
  ASSERT_TRUE(parent) << ec.message();
  const auto before = snapshot(root.path());
  for (const char* name : {"inside/Product", "..", ".", "", "a\\b"}) {
    SCOPED_TRACE(name);
    bool made = true;
    std::string aside = "x";
    EXPECT_FALSE(fs::take_private_folder_at(parent.get(), name, ".untrusted-", made, aside, ec));
    EXPECT_EQ(ec.value(), 123) << ec.message();
    EXPECT_FALSE(made);
    EXPECT_TRUE(aside.empty());
  }
  EXPECT_EQ(snapshot(root.path()), before);
}

// A folder whose names someone else may move, or that someone else may write, is refused (5) and
// left as it is, at each edge of the rule: a parent that another uid owns (sticky or not), one open
// to others' writing or to its group's without the sticky bit, the folder itself open to others'
// or its group's writing. A parent of root's that is sticky, or closed to others, is taken.
TEST_F(PrivateFolder, AFolderNotSettledIsRefused) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to give a folder to a second user";
  const struct {
    const char* what;
    mode_t parent_mode;
    bool parent_hers;
    mode_t folder_mode;
    bool taken;
  } cases[] = {
      {"root's parent closed to others", 0755, false, 0755, true},
      {"root's sticky parent open to all", 01777, false, 0755, true},
      {"her parent closed to others", 0755, true, 0755, false},
      {"her sticky parent", 01777, true, 0755, false},
      {"a parent others may write", 0757, false, 0755, false},
      {"a parent its group may write", 0775, false, 0755, false},
      {"a parent all may write, not sticky", 0777, false, 0755, false},
      {"a folder others may write", 0755, false, 0757, false},
      {"a folder its group may write", 0755, false, 0775, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = "Parent" + std::to_string(++n);
    const stdfs::path folder = root.drive_c(parent + "/Upd");
    stdfs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.parent_path().c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.parent_hers) {
      ASSERT_EQ(::chown(folder.parent_path().c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
    }
    put(folder / "kept", "x");
    std::error_code ec;
    const fs::folder_handle opened = fs::open_settled_folder(fs::path("C:\\" + parent + "\\Upd"), ec);
    EXPECT_EQ(static_cast<bool>(opened), c.taken) << ec.message();
    if (!c.taken) {
      EXPECT_EQ(ec.value(), 5) << ec.message();
    }
    EXPECT_EQ(slurp(folder / "kept"), "x");
  }
}

// Two handles are the same folder only when both hold one folder: not two folders, not a file.
TEST_F(PrivateFolder, SameFolderIsOneFolderHeldTwice) {
  stdfs::create_directories(root.drive_c("a"));
  stdfs::create_directories(root.drive_c("b"));
  put(root.drive_c("a/f"), "x");
  std::error_code ec;
  const fs::folder_handle a = fs::open_folder_no_follow(fs::path("C:\\a"), ec);
  const fs::folder_handle again = fs::open_folder_no_follow(fs::path("C:\\a"), ec);
  const fs::folder_handle b = fs::open_folder_no_follow(fs::path("C:\\b"), ec);
  ASSERT_TRUE(a && again && b);
  EXPECT_TRUE(fs::same_folder(a, again));
  EXPECT_FALSE(fs::same_folder(a, b));
  const fs::folder_handle file(::open(root.drive_c("a/f").c_str(), O_RDONLY | O_CLOEXEC));
  const fs::folder_handle file_again(::open(root.drive_c("a/f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(fs::same_folder(file, file_again));
  EXPECT_FALSE(fs::same_folder(a, fs::folder_handle()));
}

}  // namespace
