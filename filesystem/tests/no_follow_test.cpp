// The no-follow operations: each works in the drive form and from the Linux root, and a link at
// any folder on the way (or a file planted at a new name) fails the call and changes nothing where
// it leads.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/filesystem.h"
#include "filesystem/no_follow.h"
#include "fs_test_support.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

class NoFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    put(root.drive_c("src/a.txt"), "a", stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    put(outside / "a.txt", "victim", stdfs::perms::owner_read);
    stdfs::create_directories(outside / "empty");
  }
  qorv::test::TempMachineRoot root;
  const stdfs::path outside = root.path() / "outside";
};

TEST_F(NoFollow, WorksInTheDriveFormAndFromTheLinuxRoot) {
  for (const std::string& base : {std::string("C:\\dst"), (root.drive_c() / "lin").string()}) {
    SCOPED_TRACE(base);
    std::error_code ec;
    EXPECT_TRUE(fs::create_directory_no_follow(base, fs::perms(0750), ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::create_directory_no_follow(base, fs::perms(0750), ec));  // there already
    EXPECT_FALSE(ec);
    fs::copy_file_no_follow("C:\\src\\a.txt", base + "\\a.new", ec);
    EXPECT_FALSE(ec);
    fs::copy_file_no_follow("C:\\src\\a.txt", base + "\\a.new", ec);
    EXPECT_EQ(ec.value(), 80);
    fs::rename_no_follow(base + "\\a.new", base + "\\a.txt", ec);
    EXPECT_FALSE(ec);
    fs::replace_file_no_follow(base + "\\b.txt", "b", ec);
    EXPECT_FALSE(ec);
  }
  for (const auto& folder : {root.drive_c("dst"), root.drive_c("lin")}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the source's bits
    EXPECT_EQ(slurp(folder / "a.txt"), "a");
    EXPECT_EQ(slurp(folder / "b.txt"), "b");
  }
}

// The installer copies depot files as the most privileged account: a copy keeps the ordinary
// permission bits, never a set-user, set-group or sticky bit that would let whoever runs the copy
// act as its owner.
TEST_F(NoFollow, CopyKeepsOnlyTheOrdinaryPermissionBits) {
  const struct {
    unsigned source, copy;
  } cases[] = {{04755, 0755}, {02750, 0750}, {01644, 0644}, {06777, 0777}, {07555, 0555}, {0640, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.source);
    const auto source = root.drive_c("src/s.bin");
    const auto copy = root.drive_c("src/s.copy");
    stdfs::remove(source);
    stdfs::remove(copy);
    put(source, "payload", stdfs::perms::owner_read | stdfs::perms::owner_write);
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    std::error_code ec;
    fs::copy_file_no_follow("C:\\src\\s.bin", "C:\\src\\s.copy", ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.copy) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(slurp(copy), "payload");
  }
}

TEST_F(NoFollow, LinkOnTheWayFailsEveryOperation) {
  const struct {
    const char* name;
    std::function<void(std::error_code&)> call;
  } operations[] = {
      {"create_directory", [](std::error_code& ec) { fs::create_directory_no_follow("C:\\d\\l\\new", fs::perms(0755), ec); }},
      {"copy_file", [](std::error_code& ec) { fs::copy_file_no_follow("C:\\src\\a.txt", "C:\\d\\l\\a.txt", ec); }},
      {"copy_file from", [](std::error_code& ec) { fs::copy_file_no_follow("C:\\d\\l\\a.txt", "C:\\src\\b.txt", ec); }},
      {"rename", [](std::error_code& ec) { fs::rename_no_follow("C:\\src\\a.txt", "C:\\d\\l\\a.txt", ec); }},
      {"replace_file", [](std::error_code& ec) { fs::replace_file_no_follow("C:\\d\\l\\a.txt", "evil", ec); }},
      {"remove_empty_directory", [](std::error_code& ec) { fs::remove_empty_directory_no_follow("C:\\d\\l\\empty", ec); }},
      {"permissions", [](std::error_code& ec) {
         fs::permissions("C:\\d\\l\\a.txt", fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
       }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    stdfs::remove_all(root.drive_c("d"));
    stdfs::create_directories(root.drive_c("d"));
    stdfs::create_directory_symlink(outside, root.drive_c("d/l"));
    const auto before = snapshot(outside);
    std::error_code ec;
    op.call(ec);
    EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(slurp(root.drive_c("src/a.txt")), "a");
  }
}

// Only an empty folder reached without links goes; anything else stays with the reason.
TEST_F(NoFollow, RemovesOnlyAnEmptyFolder) {
  stdfs::create_directories(root.drive_c("d/empty"));
  put(root.drive_c("d/full/x"), "x");
  put(root.drive_c("d/file"), "f");
  stdfs::create_directory_symlink(outside / "empty", root.drive_c("d/link"));
  const struct {
    const char* name;
    bool removed;
    int error;
  } cases[] = {{"empty", true, 0},  {"full", false, 145}, {"file", false, 267},
               {"link", false, fs::kErrorReparsePointEncountered}, {"none", false, 0}, {"none\\deeper", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    EXPECT_EQ(fs::remove_empty_directory_no_follow(std::string("C:\\d\\") + c.name, ec), c.removed);
    EXPECT_EQ(ec.value(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(root.drive_c("d/empty")));
  EXPECT_EQ(slurp(root.drive_c("d/full/x")), "x");
  EXPECT_EQ(slurp(root.drive_c("d/file")), "f");
  EXPECT_TRUE(stdfs::is_symlink(root.drive_c("d/link")));
  EXPECT_TRUE(stdfs::is_directory(outside / "empty"));
}

// A link at the name itself: a new file is never made through it, a replacement takes its place.
TEST_F(NoFollow, LinkAtTheNameIsNeverWrittenThrough) {
  stdfs::create_directories(root.drive_c("d"));
  stdfs::create_symlink(outside / "a.txt", root.drive_c("d/a.txt"));
  stdfs::create_symlink(outside / "none.txt", root.drive_c("d/dangling.txt"));
  std::error_code ec;
  fs::copy_file_no_follow("C:\\src\\a.txt", "C:\\d\\dangling.txt", ec);
  EXPECT_EQ(ec.value(), 80);
  EXPECT_FALSE(stdfs::exists(outside / "none.txt"));
  fs::create_directory_no_follow("C:\\d\\a.txt", fs::perms(0755), ec);
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  fs::replace_file_no_follow("C:\\d\\a.txt", "new", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(stdfs::is_symlink(root.drive_c("d/a.txt")));
  EXPECT_EQ(slurp(root.drive_c("d/a.txt")), "new");
  EXPECT_EQ(slurp(outside / "a.txt"), "victim");
}

}  // namespace
