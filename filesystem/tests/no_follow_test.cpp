// The no-follow operations: each works in the drive form and from the Linux root, and a link at
// any folder on the way (or a file planted at a new name) fails the call and changes nothing where
// it leads.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

class NoFollow : public qorv::fs_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    put(root.drive_c("src/a.txt"), "a", stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    put(outside / "a.txt", "victim", stdfs::perms::owner_read);
    stdfs::create_directories(outside / "empty");
  }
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
      {"remove_all", [](std::error_code& ec) { fs::remove_all_no_follow("C:\\d\\l\\a.txt", ec); }},
      {"remove_all of a folder", [](std::error_code& ec) { fs::remove_all_no_follow("C:\\d\\l\\empty", ec); }},
      {"write_file", [](std::error_code& ec) { fs::write_file_no_follow("C:\\d\\l\\new\\a.txt", "evil", ec); }},
      {"create_directories", [](std::error_code& ec) {
         fs::create_directories_no_follow("C:\\d\\l\\new\\deeper", fs::perms(0755), ec);
       }},
      {"type", [](std::error_code& ec) { fs::type_no_follow("C:\\d\\l\\a.txt", ec); }},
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

// The descriptor forms: names in an opened folder are looked up as path elements are, a link at a
// name is never followed, and a copy gets only ordinary bits.
TEST_F(NoFollow, DescriptorFormsActOnNamesInOpenedFolders) {
  stdfs::create_directories(root.drive_c("Dst/Sub"));
  put(root.drive_c("Dst/a.txt"), "old");
  stdfs::create_symlink(outside, root.drive_c("Dst/link"));
  put(root.drive_c("src/s.bin"), "s", stdfs::perms(04755));
  const auto before = snapshot(outside);
  std::error_code ec;
  const fs::folder_handle dst = fs::open_folder_no_follow("C:\\dst", ec);  // another case
  ASSERT_TRUE(dst) << ec.message();
  const fs::folder_handle src = fs::open_folder_no_follow("C:\\src", ec);
  ASSERT_TRUE(src) << ec.message();
  EXPECT_TRUE(fs::open_folder_no_follow("C:\\", ec));
  // A missing folder says so by path too, whatever the path's mapping did to errno on the way.
  EXPECT_FALSE(fs::open_folder_no_follow("C:\\dst\\missing", ec));
  EXPECT_EQ(ec.value(), 2);
  EXPECT_FALSE(fs::open_folder_no_follow("C:\\dst\\a.txt", ec));
  EXPECT_EQ(ec.value(), 3);

  EXPECT_TRUE(fs::open_folder_at(dst.get(), "SUB", ec)) << ec.message();
  EXPECT_FALSE(fs::open_folder_at(dst.get(), "missing", ec));
  EXPECT_EQ(ec.value(), 2);
  EXPECT_FALSE(fs::open_folder_at(dst.get(), "link", ec));
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  EXPECT_FALSE(fs::open_folder_at(dst.get(), "a.txt", ec));
  EXPECT_EQ(ec.value(), 3);

  bool made = false;
  EXPECT_TRUE(fs::create_folder_at(dst.get(), "new", fs::perms(0750), made, ec));
  EXPECT_TRUE(made);
  EXPECT_TRUE(fs::create_folder_at(dst.get(), "new", fs::perms(0750), made, ec));
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::create_folder_at(dst.get(), "link", fs::perms(0750), made, ec));
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  struct stat st {};
  ASSERT_EQ(::stat(root.drive_c("Dst/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  fs::copy_file_at(src.get(), "s.bin", dst.get(), "s.new", fs::perms::owner_write, ec);
  EXPECT_FALSE(ec);
  ASSERT_EQ(::stat(root.drive_c("Dst/s.new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-user bit";
  fs::copy_file_at(src.get(), "s.bin", dst.get(), "s.new", fs::perms::none, ec);
  EXPECT_EQ(ec.value(), 80);
  fs::copy_file_at(src.get(), "s.bin", dst.get(), "link", fs::perms::none, ec);
  EXPECT_EQ(ec.value(), 80) << "a link at the new name is not written through";
  // A copy under a new name, linked in whole or written in place; a name taken in any case, or by
  // a link, is left alone.
  for (const auto copy : {&fs::copy_file_new_at, &fs::copy_file_in_place_at}) {
    SCOPED_TRACE(copy == &fs::copy_file_new_at ? "new" : "in place");
    stdfs::remove(root.drive_c("Dst/fresh.bin"));
    EXPECT_TRUE(copy(src.get(), "s.bin", dst.get(), "fresh.bin", fs::perms::none, ec));
    EXPECT_FALSE(ec);
    ASSERT_EQ(::stat(root.drive_c("Dst/fresh.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-user bit";
    EXPECT_EQ(slurp(root.drive_c("Dst/fresh.bin")), "s");
    for (const char* taken : {"fresh.bin", "FRESH.BIN", "a.TXT", "link", "LINK"}) {
      SCOPED_TRACE(taken);
      EXPECT_FALSE(copy(src.get(), "s.bin", dst.get(), taken, fs::perms::none, ec));
      EXPECT_FALSE(ec);
    }
    EXPECT_FALSE(copy(src.get(), "none", dst.get(), "none", fs::perms::none, ec));
    EXPECT_EQ(ec.value(), 2);
    EXPECT_FALSE(stdfs::exists(root.drive_c("Dst/none")));
    // An error from before is not left for the caller to read.
    EXPECT_FALSE(copy(src.get(), "s.bin", dst.get(), "fresh.bin", fs::perms::none, ec));
    EXPECT_FALSE(ec);
  }
  // Into a folder whose names its caller knows, the name is made as spelt without reading the
  // folder: only an entry of that very spelling, a link included, leaves it undone.
  stdfs::remove(root.drive_c("Dst/fresh.bin"));
  for (const char* name : {"fresh.bin", "FRESH.BIN"}) {
    EXPECT_TRUE(fs::copy_file_in_new_folder_at(src.get(), "s.bin", dst.get(), name, fs::perms::none, ec)) << name;
    EXPECT_FALSE(ec);
  }
  for (const char* taken : {"fresh.bin", "link"}) {
    EXPECT_FALSE(fs::copy_file_in_new_folder_at(src.get(), "s.bin", dst.get(), taken, fs::perms::none, ec)) << taken;
    EXPECT_FALSE(ec) << taken;
  }
  EXPECT_TRUE(stdfs::is_symlink(root.drive_c("Dst/link")));
  ASSERT_EQ(::stat(root.drive_c("Dst/FRESH.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-user bit";
  EXPECT_FALSE(fs::copy_file_in_new_folder_at(src.get(), "none", dst.get(), "none", fs::perms::none, ec));
  EXPECT_EQ(ec.value(), 2);
  EXPECT_EQ(slurp(root.drive_c("Dst/a.txt")), "old");
  // The copy's name replaces the entry spelt otherwise, which keeps its spelling.
  EXPECT_EQ(fs::rename_at(dst.get(), "s.new", dst.get(), "A.TXT", ec), "a.txt");
  EXPECT_FALSE(ec);
  EXPECT_EQ(slurp(root.drive_c("Dst/a.txt")), "s");
  EXPECT_FALSE(stdfs::exists(root.drive_c("Dst/A.TXT")));
  EXPECT_EQ(snapshot(outside), before);
}

// Unprivileged, a new copy is still linked in whole: directly where the kernel lets a caller link
// a descriptor it opened, else through /proc.
TEST_F(NoFollow, NewCopyIsLinkedWithoutPrivileges) {
  stdfs::create_directories(root.drive_c("open"));
  stdfs::permissions(root.drive_c("open"), stdfs::perms::all);
  stdfs::permissions(root.drive_c("src/a.txt"), stdfs::perms(0644));
  qorv::fs_test::open_for_others(root.drive_c("src"));
  const int code = qorv::fs_test::run_unprivileged([] {
    std::error_code ec;
    const fs::folder_handle src = fs::open_folder_no_follow("C:\\src", ec);
    const fs::folder_handle dst = fs::open_folder_no_follow("C:\\open", ec);
    if (!src || !dst) return 1;
    return fs::copy_file_new_at(src.get(), "a.txt", dst.get(), "a.txt", fs::perms::none, ec) && !ec ? 0 : 2;
  });
  if (code == -1) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(root.drive_c("open/a.txt")), "a");
}

// Where the caller may add names but not list them, a name already taken is met only by the copy
// itself: the copy is refused as for any taken name, with no error, and the entry is left as it was.
TEST_F(NoFollow, NameTakenInAFolderThatCannotBeListedIsLeftAlone) {
  stdfs::permissions(root.drive_c("src/a.txt"), stdfs::perms(0644));
  qorv::fs_test::open_for_others(root.drive_c("src"));
  stdfs::create_directories(root.drive_c("blind"));
  std::ofstream(root.drive_c("blind/taken")) << "old";
  stdfs::permissions(root.drive_c("blind"), stdfs::perms(0333));
  const int code = qorv::fs_test::run_unprivileged([] {
    std::error_code ec;
    const fs::folder_handle src = fs::open_folder_no_follow("C:\\src", ec);
    const fs::folder_handle dst = fs::open_folder_no_follow("C:\\blind", ec);
    if (!src || !dst) return 1;
    if (fs::copy_file_in_place_at(src.get(), "a.txt", dst.get(), "taken", fs::perms::none, ec)) return 2;
    return ec ? 3 : 0;
  });
  if (code == -1) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(root.drive_c("blind/taken")), "old");
}

// A pipe in place of a file fails the copy at once: nothing waits for a writer that never comes.
TEST_F(NoFollow, CopyOfAPipeFailsWithoutWaiting) {
  ASSERT_EQ(::mkfifo(root.drive_c("src/pipe").c_str(), 0644), 0);
  std::error_code ec;
  const fs::folder_handle src = fs::open_folder_no_follow("C:\\src", ec);
  ASSERT_TRUE(src);
  fs::copy_file_at(src.get(), "pipe", src.get(), "pipe.new", fs::perms::none, ec);
  EXPECT_EQ(ec.value(), 5);
  EXPECT_FALSE(stdfs::exists(root.drive_c("src/pipe.new")));
  fs::copy_file_no_follow("C:\\src\\pipe", "C:\\src\\pipe.copy", ec);  // the path form too
  EXPECT_EQ(ec.value(), 5);
  EXPECT_FALSE(stdfs::exists(root.drive_c("src/pipe.copy")));
}

}  // namespace
