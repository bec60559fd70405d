// A privileged writer's own folder: made or opened without following, refused when someone else
// may write to it, and its files made, read, replaced and removed through the opened folder only,
// so that a link at a file's name or in the folder's place is never written through.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem.h"
#include "filesystem/private_folder.h"
#include "fs_test_support.h"
#include "test_support/other_user.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override { put(outside / "victim.txt", "victim"); }
  fs::folder_handle open(bool& made, std::error_code& ec) {
    return fs::open_private_folder(fs::path("C:\\ProgramData\\Product"), made, ec);
  }
  qorv::test::TempMachineRoot root;
  const stdfs::path outside = root.path() / "outside";
  const stdfs::path folder = root.drive_c("ProgramData/Product");
};

TEST_F(PrivateFolder, IsMadeOnceAndThenOpened) {
  stdfs::create_directories(root.drive_c("ProgramData"));
  bool made = false;
  std::error_code ec;
  EXPECT_TRUE(open(made, ec)) << ec.message();
  EXPECT_TRUE(made);
  EXPECT_EQ(stdfs::status(folder).permissions() & (stdfs::perms::group_write | stdfs::perms::others_write),
            stdfs::perms::none);
  EXPECT_TRUE(open(made, ec));
  EXPECT_FALSE(made);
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
  const stdfs::path program_data = folder.parent_path();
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
      for (int i = 0; i < 100000 && !stdfs::exists(spinning); ++i) ::usleep(100);
      ASSERT_TRUE(stdfs::exists(spinning));
      constexpr int kTakes = 300;
      int refused = 0;
      int most = 0;
      long total = 0;
      for (int take = 0; take < kTakes; ++take) {
        std::error_code ec;
        int attempts = 0;
        bool opened = false;
        if (data_folder) {
          std::string aside;
          opened = fs::open_data_folder(fs::path("C:\\ProgramData\\Product"), ec, &aside) != nullptr;
        } else {
          bool made = false;
          std::string aside;
          const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
          ASSERT_TRUE(parent);
          const fs::folder_handle taken =
              fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec, &attempts);
          opened = static_cast<bool>(taken) && fs::is_private_folder(taken.get());
        }
        refused += !opened;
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
      EXPECT_EQ(refused, 0);
      EXPECT_LE(most, fs::kTakeAttempts);
      std::cout << loop.loop << (data_folder ? ", data folder" : ", private folder") << ": " << kTakes
                << " takes, " << refused << " refused, attempts at most " << most << ", " << total << " in all\n";
    }
  }
}

// Two privileged takers at once, with her folder at the name: whichever swaps its own folder in
// first, the other finds it there (or, having swapped it out for its own, gives it back) and both
// use the one folder at the name. Her folder is moved aside once, whole. The race is opened as often as the
// machine allows: a slow machine passes without meeting it, never fails falsely.
TEST_F(PrivateFolder, PrivilegedTakersAtOnceAllGetTheOneFolderAtTheName) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const stdfs::path program_data = folder.parent_path();
  qorv::test::open_way_for_others(root.path(), program_data);
  constexpr int kRounds = 60;
  constexpr int kTakers = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (const auto& entry : stdfs::directory_iterator(program_data)) stdfs::remove_all(entry.path());
    ASSERT_EQ(qorv::test::run_as_other_user([&] { return stdfs::create_directory(folder), put(folder / "hers", "x"), 0; }),
              0);
    std::atomic<int> ready{0};
    std::vector<ino_t> taken(kTakers, 0);
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t)
      takers.emplace_back([&, t] {
        std::error_code ec;
        const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
        ++ready;
        while (ready < kTakers) std::this_thread::yield();
        bool made = false;
        std::string aside;
        const fs::folder_handle mine = fs::take_private_folder_at(parent.get(), "Product", ".untrusted-", made, aside, ec);
        struct stat st {};
        if (mine && ::fstat(mine.get(), &st) == 0) taken[t] = st.st_ino;
      });
    for (auto& taker : takers) taker.join();
    struct stat at_name {};
    ASSERT_EQ(::lstat(folder.c_str(), &at_name), 0);
    for (int t = 0; t < kTakers; ++t) EXPECT_EQ(taken[t], at_name.st_ino) << "taker " << t;
    int hers = 0;
    for (const auto& entry : stdfs::directory_iterator(program_data))
      hers += stdfs::exists(entry.path() / "hers");
    EXPECT_EQ(hers, 1);
    if (HasFailure()) break;
  }
}

}  // namespace
