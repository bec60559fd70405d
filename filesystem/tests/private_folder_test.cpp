// A privileged writer's own folder: made or opened without following, refused when someone else
// may write to it, and its files made, read, replaced and removed through the opened folder only,
// so that a link at a file's name or in the folder's place is never written through.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/filesystem.h"
#include "filesystem/private_folder.h"
#include "fs_test_support.h"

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

}  // namespace
