// The product's data folder has one owner per process: made with exact bits whatever the umask,
// whatever a real second user put at its name moved aside unread before anything in it is used,
// the opened folder shared while the name still holds it, and made afresh without the name ever
// standing free.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/data_folder.h"
#include "filesystem/private_folder.h"
#include "fs_test_support.h"
#include "test_support/second_user.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

class DataFolder : public qorv::fs_test::MachineTest {
 protected:
  std::shared_ptr<const fs::folder_handle> open(std::error_code& ec, std::string* aside = nullptr) {
    return fs::open_data_folder(fs::path("C:\\ProgramData\\Product"), ec, aside);
  }
};

TEST_F(DataFolder, IsMadeWithExactBitsWhateverTheUmaskAndOpenedOnce) {
  const mode_t previous = ::umask(0002);
  std::error_code ec;
  const auto first = open(ec);
  ::umask(previous);
  ASSERT_TRUE(first) << ec.message();
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_private_folder(first->get()));
  // Given again as it was: no take made.
  int attempts = -1;
  EXPECT_EQ(fs::open_data_folder(fs::path("C:\\ProgramData\\Product"), ec, nullptr, &attempts), first);
  EXPECT_EQ(attempts, 0);
  // Renamed away by someone with the right to: the name is opened again, a new folder.
  stdfs::rename(folder, root.drive_c("ProgramData/Elsewhere"));
  const auto second = open(ec);
  ASSERT_TRUE(second) << ec.message();
  EXPECT_NE(second, first);
  EXPECT_TRUE(stdfs::is_directory(folder));
}

// What stood at the name before the product: the real second user's folder, a folder open to
// others (the group alone included), a link, a FIFO, a file. Each goes aside unread and untouched;
// the product gets a private folder; nothing where a link leads changes.
struct foreign_case {
  const char* name;
  bool as_second_user;
  std::function<int(const stdfs::path& folder, const stdfs::path& outside)> make;
};

const foreign_case kForeign[] = {
    {"second_users_folder", true,
     [](const stdfs::path& f, const stdfs::path& outside) {
       if (::mkdir(f.c_str(), 0755) != 0) return 1;
       return ::symlink((outside / "victim.txt").c_str(), (f / "current.json").c_str()) == 0 ? 0 : 1;
     }},
    // Hers and open to all, holding something: hers all the same, nothing of the product's in it.
    {"second_users_folder_open_to_all", true,
     [](const stdfs::path& f, const stdfs::path& outside) {
       if (::mkdir(f.c_str(), 0777) != 0 || ::chmod(f.c_str(), 0777) != 0) return 1;
       return ::symlink((outside / "victim.txt").c_str(), (f / "current.json").c_str()) == 0 ? 0 : 1;
     }},
    {"folder_open_to_all", false,
     [](const stdfs::path& f, const stdfs::path&) {
       stdfs::create_directories(f);
       stdfs::permissions(f, stdfs::perms::all);
       return 0;
     }},
    {"folder_open_to_its_group", false,
     [](const stdfs::path& f, const stdfs::path&) {
       stdfs::create_directories(f);
       stdfs::permissions(f, stdfs::perms(0775));
       return 0;
     }},
    {"link", true,
     [](const stdfs::path& f, const stdfs::path& outside) { return ::symlink(outside.c_str(), f.c_str()) == 0 ? 0 : 1; }},
    {"fifo", true, [](const stdfs::path& f, const stdfs::path&) { return ::mkfifo(f.c_str(), 0666) == 0 ? 0 : 1; }},
    {"file", true,
     [](const stdfs::path& f, const stdfs::path&) {
       put(f, "mine");
       return 0;
     }},
};

class ForeignDataFolder : public DataFolder, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(ForeignDataFolder, IsMovedAsideUnreadAndAPrivateOneMade) {
  const foreign_case& c = GetParam();
  if (c.as_second_user) {
    if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
    stdfs::permissions(root.drive_c("ProgramData"), stdfs::perms::all);
    qorv::test::let_second_user_reach(root.path(), root.drive_c("ProgramData"));
    qorv::test::let_second_user_reach(root.path(), outside);
    ASSERT_EQ(qorv::test::run_as_second_user([&] { return c.make(folder, outside); }), 0);
  } else {
    ASSERT_EQ(c.make(folder, outside), 0);
  }
  const auto before_outside = snapshot(outside);
  const auto before = snapshot(folder);
  std::error_code ec;
  std::string aside;
  const auto opened = open(ec, &aside);
  ASSERT_TRUE(opened) << ec.message();
  EXPECT_TRUE(fs::is_private_folder(opened->get()));
  EXPECT_TRUE(fs::names_in(opened->get(), ec).empty());
  const auto moved = moved_aside();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], aside);
  EXPECT_EQ(snapshot(program_data / moved[0]), before);
  EXPECT_EQ(snapshot(outside), before_outside);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignDataFolder, ::testing::ValuesIn(kForeign),
                         [](const auto& info) { return std::string(info.param.name); });

// One entry of each kind the product's folder may hold, made at `name` in `folder`.
const struct {
  const char* name;
  int (*make)(const stdfs::path& entry, const stdfs::path& outside);
} kSingleEntries[] = {
    {"current.json", [](const stdfs::path& e, const stdfs::path&) { return put(e, "kept"), 0; }},
    {"sub", [](const stdfs::path& e, const stdfs::path&) { return ::mkdir(e.c_str(), 0700); }},
    {"link",
     [](const stdfs::path& e, const stdfs::path& o) { return ::symlink((o / "victim.txt").c_str(), e.c_str()); }},
    {"fifo", [](const stdfs::path& e, const stdfs::path&) { return ::mkfifo(e.c_str(), 0600); }},
    {".hidden", [](const stdfs::path& e, const stdfs::path&) { return put(e, "kept"), 0; }},
};

// The product's own folder (root's) that its group alone or others alone may write to (the sticky
// bit or not: anyone may still plant a name), holding a single entry of any kind, found first or
// after the process opened it: what the installed build keeps there can be trusted no more than
// forgotten. Refused with 5, left at its name with its bits and all it holds; nothing moved aside
// or made. (Empty, it is moved aside: ForeignDataFolder.) Private, it is used with what it holds.
TEST_F(DataFolder, TheProductsOwnFolderOpenedUpAndHoldingAnythingIsRefusedAndKept) {
  for (const bool opened_before : {false, true}) {
    for (const unsigned mode : {0755u, 0775u, 0757u, 01775u, 01757u, 01755u}) {
      for (const auto& entry : kSingleEntries) {
        SCOPED_TRACE(std::to_string(mode) + " " + entry.name + (opened_before ? " opened before" : " found first"));
        stdfs::remove_all(folder);
        std::error_code ec;
        if (opened_before) {
          ASSERT_TRUE(open(ec)) << ec.message();
        } else {
          stdfs::create_directories(folder);
        }
        ASSERT_EQ(entry.make(folder / entry.name, outside), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        const auto before = snapshot(folder);
        const auto opened = open(ec);
        EXPECT_EQ(snapshot(folder), before);
        EXPECT_TRUE(moved_aside().empty());
        if ((mode & 022) == 0) {
          // Private: used as it is, what it holds with it.
          ASSERT_TRUE(opened) << ec.message();
          EXPECT_EQ(fs::names_in(opened->get(), ec), std::vector<std::string>{entry.name});
          continue;
        }
        EXPECT_FALSE(opened);
        EXPECT_EQ(ec.value(), 5);
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
      }
    }
  }
}

// The same rule run by a real second user: her own folder opened up and holding a file is refused
// (the "this user's" half of "the product's own"); root's folder opened up is refused to her as it
// is to root, though she could move it aside; a folder of hers she cannot list is refused, never
// taken for an empty one. Each is left as it is.
TEST_F(DataFolder, ASecondUsersOwnOrRootsFolderOpenedUpIsRefusedToHerAndKept) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const struct {
    const char* what;
    bool hers;
    unsigned mode;
  } cases[] = {
      {"hers, open to all", true, 0777u},
      {"hers, open to its group", true, 0770u},
      {"root's, open to all", false, 0777u},
      {"hers, open to all, not listable by her", true, 0333u},
  };
  // She may move what is in ProgramData: only the rule keeps the folder at its name.
  stdfs::permissions(program_data, stdfs::perms::all);
  qorv::test::let_second_user_reach(root.path(), program_data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    put(folder / "current.json", "kept");
    if (c.hers) {
      for (const stdfs::path& item : {folder, folder / "current.json"})
        ASSERT_EQ(::chown(item.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const auto before = snapshot(folder);
    // 0: refused with 5; 1: opened; 2: another error.
    EXPECT_EQ(qorv::test::run_as_second_user([&] {
                std::error_code ec;
                const auto opened = open(ec);
                return opened ? 1 : ec.value() == 5 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_TRUE(moved_aside().empty());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(DataFolder, ALinkOnTheWayIsRefusedAndNothingIsMade) {
  stdfs::remove_all(root.drive_c("ProgramData"));
  stdfs::create_directory_symlink(outside, root.drive_c("ProgramData"));
  const auto before = snapshot(outside);
  std::error_code ec;
  EXPECT_FALSE(open(ec));
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  EXPECT_EQ(snapshot(outside), before);
}

// A folder made afresh takes the name in one step: whatever stood there (a folder with content, a
// link) is gone through the opened parent, and where a link led is untouched.
TEST_F(DataFolder, AFreshFolderTakesTheNameInOneStep) {
  std::error_code ec;
  const fs::folder_handle parent = fs::open_folder_no_follow(fs::path("C:\\ProgramData"), ec);
  ASSERT_TRUE(parent);
  put(folder / "sub" / "old.txt", "old");
  fs::folder_handle fresh = fs::make_fresh_folder_at(parent.get(), "Product", fs::kDataFolderPerms, ec);
  ASSERT_TRUE(fresh) << ec.message();
  EXPECT_TRUE(fs::names_in(fresh.get(), ec).empty());
  EXPECT_EQ(stdfs::status(folder).permissions(), stdfs::perms(0755));

  stdfs::remove_all(folder);
  stdfs::create_directory_symlink(outside, folder);
  const auto before = snapshot(outside);
  fresh = fs::make_fresh_folder_at(parent.get(), "Product", fs::kDataFolderPerms, ec);
  ASSERT_TRUE(fresh) << ec.message();
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(folder)));
  EXPECT_EQ(snapshot(outside), before);
  // Nothing left under the random names.
  std::size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(root.drive_c("ProgramData"))) entries += e.path() != folder;
  EXPECT_EQ(entries, 0u);
}

// The members refuse anything but one name: a separator or ".." would reach past the folder.
TEST_F(DataFolder, MembersTakeSingleNamesOnly) {
  std::error_code ec;
  const auto opened = open(ec);
  ASSERT_TRUE(opened);
  bool made = false;
  for (const char* name : {"", ".", "..", "../outside", "a/b", "a\\b"}) {
    EXPECT_FALSE(opened->create_folder(name, fs::kDataFolderPerms, made, ec)) << name;
    EXPECT_EQ(ec.value(), 123) << name;
    opened->replace_file(name, "x", ec);
    EXPECT_EQ(ec.value(), 123) << name;
  }
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
}

}  // namespace
