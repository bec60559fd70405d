/*
 * Exercises the path-based calls of the filesystem layer from both sides: a test lays out a tree
 * with std::filesystem at its Linux place, calls the layer with the Windows spelling, then checks
 * the answer and what really stands on disk. The machine root held by the fixture ties the two
 * together, with drive C: found at drive_c below it. Failures are compared by Windows error
 * number, through the error_code form or the exception of the throwing form. Tests of refused
 * calls take a snapshot or listing as well, since a refusal must leave neither changes nor
 * temporary files. The last two tests need no machine root: they check the wording of errors, and
 * that a full disk, made from a tiny tmpfs, is reported as one.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/filesystem.h"
#include "filesystem/no_follow.h"
#include "fs_test_support.h"
#include "test_support/own_processes.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

// These are Windows numbers, not errno values: 5 is a denied access here but EIO on Linux, so a
// code means something only together with its category.
constexpr int kFileNotFound = 2;
// Reported when the way to the name is at fault: a missing parent folder, an empty path, a file
// standing where a folder is needed, or a missing folder given to directory_iterator. A missing
// last part gives 2 from the other calls tested here.
constexpr int kPathNotFound = 3;
constexpr int kAccessDenied = 5;
// Two numbers tell of a name already taken, and they are not interchangeable: copy_file answers
// 80, while create_directories and create_symlink answer 183.
constexpr int kFileExists = 80;
constexpr int kAlreadyExists = 183;

class Operations : public qorv::fs_test::MachineTest {
 protected:
  // Linux path of a name on drive C:, written with forward slashes and in its exact case, since
  // std::filesystem gets it without the layer's name matching. With no argument it is the folder
  // of the drive itself.
  stdfs::path c(const std::string& rel = {}) const { return root.drive_c(rel); }
};

// The joins of the path grammar land where the machine root says: each path is written through
// the layer and found at its Linux place, and canonical gives the drive form back.
TEST_F(Operations, JoinedPathsMapToTheMachineRoot) {
  // The rows cover how the right side decides the result: a path with its own drive replaces the
  // left side, and a rooted one without a drive keeps only the left drive, so "C:\\dir" and "\\x"
  // give "C:\\x". Forward slashes and dot parts survive in the joined text.
  struct Case {
    const char* left;
    const char* right;
    const char* windows;  // the joined text
    const char* linux_rel;  // below the machine root
    // What is left once forward slashes are turned, the "\\\\?\\" prefix is dropped and dot parts
    // are resolved: "C:\\a\\.\\b\\..\\c" becomes "C:\\a\\c".
    const char* canonical;
  } const cases[] = {
      {"C:\\dir", "file.txt", "C:\\dir\\file.txt", "drive_c/dir/file.txt", "C:\\dir\\file.txt"},
      {"C:\\dir\\", "file.txt", "C:\\dir\\file.txt", "drive_c/dir/file.txt", "C:\\dir\\file.txt"},
      {"C:\\dir", "D:\\x", "D:\\x", "drive_d/x", "D:\\x"},
      {"C:\\dir", "\\x", "C:\\x", "drive_c/x", "C:\\x"},
      {"C:/ProgramData", "Qorvshrd\\VazuDuderUzaz\\Plugins\\PlugInVersion.ini",
       "C:/ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\PlugInVersion.ini",
       "drive_c/ProgramData/Qorvshrd/VazuDuderUzaz/Plugins/PlugInVersion.ini",
       "C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\PlugInVersion.ini"},
      {"\\\\?\\C:\\long", "x", "\\\\?\\C:\\long\\x", "drive_c/long/x", "C:\\long\\x"},
      {"\\\\server\\share", "f", "\\\\server\\share\\f", "unc/server/share/f", "\\\\server\\share\\f"},
      {"C:\\a\\.\\b\\..", "c", "C:\\a\\.\\b\\..\\c", "drive_c/a/c", "C:\\a\\c"},
  };
  // The write has to come before canonical, which fails on a missing file. It also makes the
  // folders on the way, so no row prepares any. The right side doubles as the content, which is
  // why the first two rows can share one file.
  for (const auto& k : cases) {
    const fs::path p = fs::path(k.left) / fs::path(k.right);
    ASSERT_EQ(p.string(), k.windows);
    ASSERT_TRUE(fs::write_file(p, k.right)) << k.windows;
    EXPECT_EQ(slurp(root.path() / k.linux_rel), k.right) << k.windows;
    EXPECT_EQ(fs::canonical(p).string(), k.canonical);
  }
}

TEST_F(Operations, NamesMatchCaseInsensitively) {
  // The mixed case on disk matters: canonical must answer with the stored spelling and an
  // upper-case drive letter, not with the spelling it was asked for.
  put(c("Program Files/Qorv/Setup.INI"), "x");
  EXPECT_TRUE(fs::exists("c:\\program files\\QORV\\setup.ini"));
  EXPECT_EQ(fs::canonical("c:\\program files\\QORV\\setup.ini").string(), "C:\\Program Files\\Qorv\\Setup.INI");
}

TEST_F(Operations, MissingPathsAnswerWithoutThrowing) {
  // Starts out holding an error, so the check below shows that exists clears the code when a path
  // is merely missing.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_FALSE(fs::exists("C:\\nothing", ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists("C:\\nothing"));
  EXPECT_FALSE(fs::is_directory("C:\\nothing"));

  // Unlike exists, the type queries report a missing path as an error, besides answering false.
  // The number tells which part is missing: 2 for the last name, 3 for a folder before it.
  EXPECT_FALSE(fs::is_directory("C:\\nothing", ec));
  EXPECT_EQ(ec.value(), kFileNotFound);
  EXPECT_EQ(ec.category(), fs::platform_category());
  EXPECT_FALSE(fs::is_regular_file("C:\\no\\such\\file", ec));
  EXPECT_EQ(ec.value(), kPathNotFound);

  // Removing what is not there is no error: false with a clear code means there was nothing to
  // remove, and the throwing form stays quiet too.
  EXPECT_FALSE(fs::remove("C:\\nothing", ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::remove("C:\\nothing"));
  EXPECT_EQ(fs::status("C:\\nothing").type(), fs::file_type::not_found);
}

TEST_F(Operations, ThrowingFormsCarryOperationPathAndCode) {
  try {
    fs::file_size("C:\\missing.bin");
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), kFileNotFound);
    EXPECT_EQ(e.path1().string(), "C:\\missing.bin");
    EXPECT_TRUE(e.path2().empty());
    EXPECT_NE(std::string(e.what()).find("file_size"), std::string::npos) << e.what();
  }
  put(c("a.txt"), "a");
  put(c("sub/b.txt"), "b");
  // A file cannot be renamed onto an existing folder. An operation on two paths must carry both in
  // the exception, where file_size above leaves path2 empty.
  try {
    fs::rename("C:\\a.txt", "C:\\sub");
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), kAccessDenied);
    EXPECT_EQ(e.path1().string(), "C:\\a.txt");
    EXPECT_EQ(e.path2().string(), "C:\\sub");
    EXPECT_NE(std::string(e.what()).find("rename"), std::string::npos);
  }
  // An exception built by hand gives back its message as it stands: neither the path nor the text
  // of code 5 is added to "m".
  const fs::filesystem_error copy(fs::filesystem_error("m", "C:\\x", fs::platform_error(5)));
  EXPECT_STREQ(copy.what(), "m");
  EXPECT_EQ(copy.path1().string(), "C:\\x");
}

TEST_F(Operations, CreateRemoveRename) {
  std::error_code ec;
  // An empty path names no folder to make, so it is refused with 3 instead of counting as already
  // done.
  EXPECT_FALSE(fs::create_directories(fs::path(), ec));
  EXPECT_EQ(ec.value(), kPathNotFound);
  EXPECT_TRUE(fs::create_directories("C:\\a\\b\\c"));
  // False without an exception: the folders were there already, so the return value says whether
  // something was made, not whether the folder exists.
  EXPECT_FALSE(fs::create_directories("C:\\a\\b\\c"));
  EXPECT_TRUE(stdfs::is_directory(c("a/b/c")));
  put(c("file"), "x");
  // A file holding the name is an error, unlike a folder that exists already.
  EXPECT_FALSE(fs::create_directories("C:\\file", ec));
  EXPECT_EQ(ec.value(), kAlreadyExists);

  // remove takes a folder only when it is empty. Here b still holds c, so it stays and the code is
  // 145; c itself is empty and goes.
  EXPECT_FALSE(fs::remove("C:\\a\\b", ec));
  EXPECT_EQ(ec.value(), 145);  // folder not empty
  EXPECT_TRUE(fs::remove("C:\\a\\b\\c"));

  put(c("old"), "old");
  put(c("new"), "new");
  fs::rename("C:\\new", "C:\\old");  // replaces an existing file
  EXPECT_EQ(slurp(c("old")), "new");
  EXPECT_FALSE(stdfs::exists(c("new")));
}

TEST_F(Operations, CanonicalAgainstABase) {
  put(c("root/dir/file"), "x");
  // The base serves only paths without a drive. An empty path gives the base itself, and a rooted
  // one is still placed below it: "\\dir\\file" gives "C:\\root\\dir\\file", where joining with
  // the / operator would drop "root" and give "C:\\dir\\file".
  EXPECT_EQ(fs::canonical("dir\\file", "C:\\root").string(), "C:\\root\\dir\\file");
  EXPECT_EQ(fs::canonical(fs::path(), "C:\\root").string(), "C:\\root");
  EXPECT_EQ(fs::canonical("\\dir\\file", "C:\\root").string(), "C:\\root\\dir\\file");
  EXPECT_EQ(fs::canonical("C:\\root\\dir\\..\\dir\\file", "D:\\elsewhere").string(), "C:\\root\\dir\\file");
  // canonical demands that the path exists; weakly_canonical is the call for names still to be
  // made.
  EXPECT_THROW(fs::canonical("missing", "C:\\root"), fs::filesystem_error);
  std::error_code ec;
  EXPECT_TRUE(fs::canonical("C:\\root\\missing", ec).empty());
  EXPECT_EQ(ec.value(), kFileNotFound);
  // Places outside the machine root answer with the Linux root's drive.
  EXPECT_EQ(fs::canonical("/").string(), "Z:\\");
}

TEST_F(Operations, WeaklyCanonicalKeepsTheMissingTail) {
  put(c("real/x"), "x");
  stdfs::create_directory_symlink(c("real"), c("link"));
  EXPECT_EQ(fs::weakly_canonical("C:\\link\\x").string(), "C:\\real\\x");
  // Only "link" exists and is resolved to "real"; the rest is settled as text. "new" is cancelled
  // by the ".." after it and "." falls away, leaving "other\\f" below "C:\\real".
  EXPECT_EQ(fs::weakly_canonical("C:\\link\\new\\..\\other\\.\\f").string(), "C:\\real\\other\\f");
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the old value before overwriting it. Only the pointer to the name is stored, so the name
  // must outlive the object, as a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  // Objects for the same variable may be nested: they are destroyed in reverse order, so the inner
  // one puts back the outer one's value and the outer one then restores the original.
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Tells a variable that was unset from one set to an empty text; the first must be removed
  // again, not set to "".
  bool had_ = false;
  std::string old_;
};

TEST_F(Operations, TempDirectoryIsCreatedWhenMissing) {
  const qorv::test::TempDir tmp;
  // Two levels are missing, so the call has to make the parent as well as the folder itself.
  const stdfs::path missing = tmp.path() / "made" / "here";
  ScopedEnv env("TMPDIR", missing.string());
  const fs::path got = fs::temp_directory_path();
  EXPECT_TRUE(stdfs::is_directory(missing));
  // The folder lies outside the machine root, so its Windows name is on drive Z:, the Linux root:
  // "/a/b" would read "Z:\\a\\b".
  std::string expected = "Z:" + missing.string();
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(got.string(), expected);

  // A file holds the name, so the folder can be neither found nor made. The exception then carries
  // a fixed message and an empty error code: a handler that looks only at the code would take this
  // for success.
  const stdfs::path blocked = tmp.path() / "blocked";
  put(blocked, "a file");
  ScopedEnv env2("TMPDIR", blocked.string());
  try {
    fs::temp_directory_path();
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_STREQ(e.what(), "Unable to resolve or create temp directory");
    EXPECT_FALSE(e.code());
  }
  EXPECT_EQ(slurp(blocked), "a file");
}

TEST_F(Operations, LastWriteTimeRoundTripsToTheMillisecond) {
  put(c("t"), "x");
  using namespace std::chrono;
  // Thirty hours back sets the wanted time far from the one the file got when it was created, so a
  // call that did nothing would fail the checks. The odd microseconds give it a part below the
  // millisecond.
  const auto t = system_clock::now() - hours(30) - microseconds(123456);
  std::error_code ec;
  fs::last_write_time("C:\\t", t, ec);
  ASSERT_FALSE(ec);
  const auto back = fs::last_write_time("C:\\t");
  // Counted in microseconds: 1000 for the rounding to a millisecond and 50000 of slack, so a
  // difference of 51 ms or more fails.
  EXPECT_LT(abs(duration_cast<microseconds>(back - t).count()), 1000 + 50000);
  // Reads the time past the layer as well: an offset made in setting and undone in reading would
  // cancel out in the check above.
  const auto written = stdfs::last_write_time(c("t"));
  const auto written_sys = stdfs::file_time_type::clock::to_sys(written);
  EXPECT_LT(abs(duration_cast<microseconds>(written_sys - t).count()), 1000 + 50000);
}

TEST_F(Operations, UniquePathFillsEveryPercentWithAHexDigit) {
  // The 13 characters are "tmp-" at 0 to 3, four digits at 4 to 7, the dash at 8 and four digits
  // at 9 to 12; the loop therefore skips index 8.
  auto has_shape = [](const std::string& name) {  // tmp-hhhh-hhhh, lower-case hex digits
    if (name.size() != 13 || name.compare(0, 4, "tmp-") != 0 || name[8] != '-') return false;
    for (std::size_t i = 4; i < 13; ++i) {
      if (i == 8) continue;
      if (std::string("0123456789abcdef").find(name[i]) == std::string::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = fs::unique_path("tmp-%%%%-%%%%").string();
    ASSERT_TRUE(has_shape(name)) << name;
    seen.insert(name);
  }
  // 32 random bits per name: 2000 draws collide with a chance below one in a thousand.
  EXPECT_GE(seen.size(), 1999u);
  // A model without a percent sign comes back unchanged, so such a name is not unique at all.
  EXPECT_EQ(fs::unique_path("plain.name").string(), "plain.name");
}

TEST_F(Operations, ReadFile) {
  put(c("empty"), "");
  // An empty file and a missing one must stay distinct: the first gives an empty text, the second
  // no value.
  const auto empty = fs::read_file("C:\\empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(fs::read_file("C:\\missing").has_value());
  // Since 7 is odd, i * 7 runs through all 256 byte values in every 256 bytes. Zero bytes and line
  // ends are thus among them, and a read that stopped at or translated one would differ.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(c("big"), big);
  EXPECT_EQ(fs::read_file("C:\\big").value(), big);
  // A file whose size is not known up front is read to its end.
  EXPECT_FALSE(fs::read_file("Z:\\proc\\self\\status").value_or("").empty());
}

TEST_F(Operations, WriteFile) {
  // None of the folders on the way exist; write_file makes them.
  EXPECT_TRUE(fs::write_file("C:\\made\\on\\the\\way\\f.txt", std::string("one")));
  EXPECT_EQ(slurp(c("made/on/the/way/f.txt")), "one");
  // A name without a folder is refused rather than written into the working directory of the
  // process, which the next check looks at.
  EXPECT_FALSE(fs::write_file("bare-name.txt", std::string("x")));
  EXPECT_FALSE(stdfs::exists("bare-name.txt"));

  // Replacing keeps the file's mode and leaves no temporary files behind.
  put(c("keep/mode"), "old", stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  // 0x50000 is 327680 bytes, enough that the stream form is tested on more than a small text.
  std::istringstream in(std::string(0x50000, 'z'));
  EXPECT_TRUE(fs::write_file("C:\\keep\\mode", in));
  EXPECT_EQ(slurp(c("keep/mode")), std::string(0x50000, 'z'));
  EXPECT_EQ(stdfs::status(c("keep/mode")).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  // One entry means the file alone: a temporary left beside it would make the count 2.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(c("keep")), stdfs::directory_iterator()), 1);
}

// A read-only file (no owner-write bit: the platform's read-only attribute) cannot be opened for
// writing on the platform, whoever asks; replacing it through a new file must not get round that.
TEST_F(Operations, WriteFileLeavesAReadOnlyFileAlone) {
  // The mode is 0440. Root passes the permission checks of the kernel, so under root the refusal
  // can come only from the layer looking at the owner-write bit itself. Both the text and the
  // stream form have to do so.
  put(c("ro/settings.json"), "kept", stdfs::perms::owner_read | stdfs::perms::group_read);
  EXPECT_FALSE(fs::write_file("C:\\ro\\settings.json", std::string("changed")));
  std::istringstream in("changed");
  EXPECT_FALSE(fs::write_file("C:\\ro\\settings.json", in));
  EXPECT_EQ(slurp(c("ro/settings.json")), "kept");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(c("ro")), stdfs::directory_iterator()), 1);
}

// A stream that fails after some bytes, as a broken download or a full disk would.
class FailingBuffer : public std::streambuf {
 public:
  // The first 100 bytes can be read from the buffer without a call to underflow, so the failure
  // comes only after some data was delivered.
  FailingBuffer() { setg(data_, data_, data_ + sizeof data_); }

 protected:
  // Reached once the 100 bytes are used up. The input functions of std::istream catch the
  // exception and set badbit, while code that reads the buffer directly gets the exception itself;
  // a writer must take neither for the end of the data.
  int_type underflow() override { throw std::runtime_error("read error"); }

 private:
  char data_[100] = {};
};

TEST_F(Operations, FailedWriteKeepsTheOldFile) {
  put(c("state.json"), "{\"complete\": true}");
  FailingBuffer buffer;
  std::istream in(&buffer);
  // The result is false, not an exception, and the 100 bytes already read must not have reached
  // the old file.
  EXPECT_FALSE(fs::write_file("C:\\state.json", in));
  EXPECT_EQ(slurp(c("state.json")), "{\"complete\": true}");
  // No temporary stays beside it (drive C: holds ProgramData too, as on every machine).
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(c())) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ProgramData", "state.json"}));
}

// A writable file in a folder the writer may not add to is written in place.
TEST_F(Operations, WriteFileInAFolderClosedToTheWriter) {
  put(c("shared/settings.ini"), "old");
  // Gives 0 for success because it also runs in the child, whose result comes back as a number.
  const auto write = [] { return fs::write_file("C:\\shared\\settings.ini", std::string("new")) ? 0 : 1; };
  int rc = -1;
  if (::geteuid() == 0) {
    // Root may add to any folder: the file goes to nobody, who writes it.
    ASSERT_EQ(::chown(c("shared/settings.ini").c_str(), 65534, 65534), 0);
    qorv::fs_test::open_for_others(c("shared"));
    rc = qorv::fs_test::run_unprivileged(write);
    // A negative result means that the child could not give up its rights, so nothing was shown
    // either way.
    if (rc < 0) GTEST_SKIP() << "cannot drop rights";
  } else {
    // Without root, closing our own folder to ourselves shows the same.
    ASSERT_EQ(::chmod(c("shared").c_str(), 0555), 0);
    // Taken while the folder is closed but asserted only after its mode is restored: a failing
    // ASSERT returns at once and would leave the folder at 0555.
    const bool closed = ::access(c("shared").c_str(), W_OK) != 0;
    rc = write();
    ::chmod(c("shared").c_str(), 0755);
    ASSERT_TRUE(closed);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(c("shared/settings.ini")), "new");
}

TEST_F(Operations, StatusAndWritability) {
  put(c("ro"), "x", stdfs::perms::owner_read | stdfs::perms::group_read);
  put(c("rw"), "x", stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::create_symlink(c("rw"), c("link"));
  const fs::file_status ro = fs::status("C:\\ro");
  EXPECT_EQ(ro.type(), fs::file_type::regular);
  EXPECT_EQ(ro.permissions(), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(fs::status("C:\\").type(), fs::file_type::directory);
  // status describes the link itself, not the regular file with mode 0600 behind it, and gives no
  // permissions for it. Code that wants the target has to resolve the link first.
  const fs::file_status link = fs::status("C:\\link");
  EXPECT_EQ(link.type(), fs::file_type::reparse_point);
  EXPECT_EQ(link.permissions(), fs::perms::unknown);
  EXPECT_TRUE(fs::is_reparse_point("C:\\link"));
  EXPECT_FALSE(fs::is_reparse_point("C:\\rw"));
  EXPECT_FALSE(fs::is_reparse_point("C:\\missing"));
  EXPECT_TRUE(fs::is_symlink("C:\\link"));

  // False even for root, as the owner-write bit decides. A missing file counts as writable, so
  // false speaks of a file that is there.
  EXPECT_FALSE(fs::is_writable("C:\\ro"));
  EXPECT_TRUE(fs::is_writable("C:\\rw"));
  EXPECT_TRUE(fs::is_writable("C:\\missing"));
}

TEST_F(Operations, PermissionModes) {
  put(c("p"), "x", stdfs::perms::owner_read | stdfs::perms::owner_write);
  std::error_code ec;
  // Each step starts from the mode the one before left, so the rows cannot be reordered: 0600
  // becomes 0400, then 0640, 0440, 0400 and at last 0600.
  const struct {
    fs::perms prms;
    fs::perm_options opts;
    stdfs::perms expected;
  } steps[] = {
      {fs::perms::owner_read, fs::perm_options::replace, stdfs::perms::owner_read},
      {fs::perms::group_read | fs::perms::owner_write, fs::perm_options::add,
       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read},
      {fs::perms::owner_write, fs::perm_options::remove, stdfs::perms::owner_read | stdfs::perms::group_read},
      // remove wins over add, add over replace
      {fs::perms::group_read, fs::perm_options::add | fs::perm_options::remove, stdfs::perms::owner_read},
      {fs::perms::owner_write, fs::perm_options::replace | fs::perm_options::add,
       stdfs::perms::owner_read | stdfs::perms::owner_write},
  };
  for (const auto& s : steps) {
    fs::permissions("C:\\p", s.prms, s.opts, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(stdfs::status(c("p")).permissions(), s.expected);
  }
  fs::permissions("C:\\missing", fs::perms::owner_read, ec);
  EXPECT_EQ(ec.value(), kFileNotFound);
}

TEST_F(Operations, SymlinksStoreWindowsTextAndWorkFromLinux) {
  put(c("target/file"), "t");
  std::error_code ec;
  // The stored text is the Linux place below the machine root, with the doubled slash folded, so
  // Linux programs can follow the link too. read_symlink turns it back into the drive form.
  fs::create_symlink("C:/target//file", "C:\\abs", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(stdfs::read_symlink(c("abs")), c("target/file"));
  EXPECT_EQ(slurp(c("abs")), "t");
  EXPECT_EQ(fs::read_symlink("C:\\abs", ec).string(), "C:\\target\\file");

  // A relative target stays relative and gets only its separators changed.
  fs::create_symlink("target\\\\file", "C:\\rel", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(stdfs::read_symlink(c("rel")).string(), "target/file");
  EXPECT_EQ(fs::read_symlink("C:\\rel", ec).string(), "target\\file");

  // An existing link is not replaced, even though the new target equals the old one.
  fs::create_symlink("target\\file", "C:\\rel", ec);
  EXPECT_EQ(ec.value(), kAlreadyExists);
  // Asking a plain file for its target gives an empty path and an error of its own, not the code
  // for a missing file.
  EXPECT_TRUE(fs::read_symlink("C:\\target\\file", ec).empty());
  EXPECT_EQ(ec.value(), 4390);  // not a reparse point
}

TEST_F(Operations, CopyFileHonoursExistingFileOptions) {
  put(c("from"), "new");
  put(c("to"), "old");
  std::error_code ec;
  // False has two meanings that only the code tells apart: with none, the existing target is an
  // error (80); with skip_existing, leaving it alone is the wanted outcome and the code is clear.
  EXPECT_FALSE(fs::copy_file("C:\\from", "C:\\to", fs::copy_options::none, ec));
  EXPECT_EQ(ec.value(), kFileExists);
  EXPECT_EQ(slurp(c("to")), "old");
  EXPECT_FALSE(fs::copy_file("C:\\from", "C:\\to", fs::copy_options::skip_existing, ec));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs::copy_file("C:\\from", "C:\\to", fs::copy_options::overwrite_existing, ec));
  EXPECT_EQ(slurp(c("to")), "new");
  EXPECT_TRUE(fs::copy_file("C:\\from", "C:\\fresh", fs::copy_options::none, ec));
  EXPECT_EQ(slurp(c("fresh")), "new");
}

TEST_F(Operations, SizesEmptinessAndSpace) {
  put(c("five"), "12345");
  put(c("zero"), "");
  stdfs::create_directories(c("empty"));
  std::error_code ec;
  EXPECT_EQ(fs::file_size("C:\\five"), 5u);
  // Empty means no bytes for a file and no entries for a folder; the drive itself holds the
  // entries made above.
  EXPECT_TRUE(fs::is_empty("C:\\zero", ec));
  EXPECT_TRUE(fs::is_empty("C:\\empty", ec));
  EXPECT_FALSE(fs::is_empty("C:\\", ec));
  EXPECT_FALSE(ec);
  EXPECT_GT(fs::available_space("C:\\", ec), 0u);
  EXPECT_FALSE(ec);
}

// Bad input: each call gives the error the layer names for it and the tree stays as it was.
TEST_F(Operations, BadInputChangesNothing) {
  put(c("data/file.txt"), "content");
  stdfs::create_directories(c("data/folder/inner"));
  put(c("data/folder/inner/x"), "x");
  // Points at a name that is not made, so the link exists while its target does not.
  stdfs::create_symlink(c("data/gone"), c("data/broken"));
  const auto before = snapshot(c("data"));

  std::error_code ec;
  // A missing file.
  EXPECT_FALSE(fs::read_file("C:\\data\\missing.txt").has_value());
  // The comma runs the call first and then yields the code it left in ec, so one line checks one
  // call. ec is shared by all of them, so a failing call has to set it.
  EXPECT_EQ((fs::file_size("C:\\data\\missing.txt", ec), ec.value()), kFileNotFound);
  EXPECT_EQ((fs::copy_file("C:\\data\\missing.txt", "C:\\data\\copy", fs::copy_options::none, ec), ec.value()),
            kFileNotFound);
  EXPECT_EQ((fs::rename("C:\\data\\missing.txt", "C:\\data\\renamed", ec), ec.value()), kFileNotFound);
  EXPECT_EQ(fs::copy_directory("C:\\data\\missing", "C:\\data\\copy", true).value(), kFileNotFound);
  EXPECT_EQ((fs::directory_iterator("C:\\data\\missing", ec), ec.value()), kPathNotFound);
  // A folder where a file is expected.
  EXPECT_FALSE(fs::read_file("C:\\data\\folder").has_value());
  // A folder where a file is wanted counts as a denied access (5), not as a missing file.
  EXPECT_EQ((fs::file_size("C:\\data\\folder", ec), ec.value()), kAccessDenied);
  EXPECT_EQ((fs::copy_file("C:\\data\\folder", "C:\\data\\copy", fs::copy_options::none, ec), ec.value()),
            kAccessDenied);
  EXPECT_FALSE(fs::write_file("C:\\data\\folder", std::string("overwrite?")));
  EXPECT_EQ((fs::rename("C:\\data\\file.txt", "C:\\data\\folder", ec), ec.value()), kAccessDenied);
  // A file where a folder is expected.
  EXPECT_EQ((fs::directory_iterator("C:\\data\\file.txt", ec), ec.value()), 267);
  // Here the file stands in the way of a folder to be made below it, which gives 3; opening the
  // file itself as a folder gives 267.
  EXPECT_EQ((fs::create_directories("C:\\data\\file.txt\\sub", ec), ec.value()), kPathNotFound);
  EXPECT_FALSE(fs::write_file("C:\\data\\file.txt\\sub", std::string("x")));
  // A broken link.
  EXPECT_FALSE(fs::read_file("C:\\data\\broken").has_value());
  // exists follows the link, so a broken one counts as absent although the link itself is there.
  EXPECT_FALSE(fs::exists("C:\\data\\broken"));
  EXPECT_EQ((fs::is_regular_file("C:\\data\\broken", ec), ec.value()), kFileNotFound);
  EXPECT_EQ((fs::canonical("C:\\data\\broken", ec), ec.value()), kFileNotFound);
  EXPECT_EQ(fs::copy_directory("C:\\data\\broken", "C:\\data\\copy", false).value(), kFileNotFound);
  try {
    fs::file_size("C:\\data\\broken");
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), kFileNotFound);
  }

  // One comparison covers all the calls above: a stray "copy" or "renamed", or a replaced file,
  // would show here.
  EXPECT_EQ(snapshot(c("data")), before);
}

// Permission errors, shown by a child that has dropped root (root passes every permission check).
TEST_F(Operations, PermissionErrorChangesNothing) {
  put(c("locked/file.txt"), "content", stdfs::perms::owner_read | stdfs::perms::owner_write);
  // Mode 0755 lets another user enter and list the folder but not change its entries, so the
  // refusals below come from the rights on the file and the folder, not from a path that cannot be
  // reached. Only "private", at 0700, is closed altogether.
  stdfs::permissions(c("locked"), stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                      stdfs::perms::others_read | stdfs::perms::others_exec);
  put(c("locked/private/x"), "hidden");
  stdfs::permissions(c("locked/private"), stdfs::perms::owner_all);
  qorv::fs_test::open_for_others(c("locked"));
  const auto before = snapshot(c("locked"));

  // The child reports the first check that did not hold (1..n), or 0.
  const int rc = qorv::fs_test::run_unprivileged([] {
    std::error_code ec;
    if (fs::read_file("C:\\locked\\file.txt").has_value()) return 1;
    if (fs::write_file("C:\\locked\\file.txt", std::string("changed"))) return 2;
    if (fs::write_file("C:\\locked\\new.txt", std::string("new"))) return 3;
    fs::create_directories("C:\\locked\\sub", ec);
    if (ec.value() != kAccessDenied) return 4;
    fs::remove("C:\\locked\\file.txt", ec);
    if (ec.value() != kAccessDenied) return 5;
    fs::rename("C:\\locked\\file.txt", "C:\\locked\\moved.txt", ec);
    if (ec.value() != kAccessDenied) return 6;
    fs::permissions("C:\\locked\\file.txt", fs::perms::all, ec);
    if (ec.value() != kAccessDenied) return 7;
    // The form with a code answers -1, as an unsigned number, instead of a count of removed items.
    // The result 18 is out of sequence; the numbers need only be distinct to name the check.
    if (fs::remove_all("C:\\locked", ec) != static_cast<std::uintmax_t>(-1) || ec.value() != kAccessDenied) return 18;
    try {
      fs::remove_all("C:\\locked");
      return 8;
    } catch (const fs::filesystem_error& e) {
      if (e.code().value() != kAccessDenied) return 9;
      // The first item met that cannot be removed or opened, in listing order.
      const std::string failed = e.path1().string();
      if (failed != "C:\\locked\\file.txt" && failed != "C:\\locked\\private") return 10;
      // The message is the bare name of the operation; the path and the code have to be read from
      // the exception's own members.
      if (std::string(e.what()) != "qorv::filesystem::remove_all") return 11;
    }
    // A status that cannot be determined (not a missing path) is an error, not "absent".
    if (fs::exists("C:\\locked\\private\\x", ec) || ec.value() != kAccessDenied) return 12;
    try {
      fs::exists("C:\\locked\\private\\x");
      return 13;
    } catch (const fs::filesystem_error& e) {
      if (e.code().value() != kAccessDenied || std::string(e.what()).find("exists") == std::string::npos) return 14;
    }
    // Caught by the standard type, so callers that know only std::filesystem can handle the errors
    // of the layer too.
    try {
      fs::status("C:\\locked\\private\\x");
      return 15;
    } catch (const std::filesystem::filesystem_error& e) {
      if (e.code().value() != kAccessDenied) return 16;
    }
    // A missing file counts as writable, but one whose state cannot be looked up must not: the
    // call throws rather than guess.
    try {
      fs::is_writable("C:\\locked\\private\\x");
      return 17;
    } catch (const std::filesystem::filesystem_error&) {
    }
    return 0;
  });
  if (rc < 0) GTEST_SKIP() << "needs root, to drop rights and show a permission error";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(snapshot(c("locked")), before);
}

}  // namespace

namespace {

// Every error code of the layer reads in the platform's words (message() and error_text alike),
// never in the C library's for an equal Linux number, and compares equal to its std::errc.
TEST(ErrorText, PlatformNumbersGetThePlatformsTexts) {
  namespace fs = qorv::filesystem;
  // Several numbers may share one condition: 2 and 3 both equal no_such_file_or_directory, and 80
  // and 183 both equal file_exists. Code that needs to tell them apart must compare the value.
  const struct {
    int code;
    const char* text;
    std::errc condition;  // errc{} for none
  } cases[] = {
      {2, "The system cannot find the file specified.", std::errc::no_such_file_or_directory},
      {3, "The system cannot find the path specified.", std::errc::no_such_file_or_directory},
      {5, "Access is denied.", std::errc::permission_denied},
      {32, "The process cannot access the file because it is being used by another process.",
       std::errc::device_or_resource_busy},
      {80, "The file exists.", std::errc::file_exists},
      {183, "Cannot create a file when that file already exists.", std::errc::file_exists},
      {112, "There is not enough space on the disk.", std::errc::no_space_on_device},
      {145, "The directory is not empty.", std::errc::directory_not_empty},
      {206, "The filename or extension is too long.", std::errc::filename_too_long},
      {87, "The parameter is incorrect.", std::errc::invalid_argument},
      {1117, "The request could not be performed because of an I/O device error.", std::errc::io_error},
      {4395, "The object manager encountered a reparse point while retrieving an object.", std::errc{}},
      {99999, "error 99999", std::errc{}},
  };
  for (const auto& c : cases) {
    const std::error_code code = fs::platform_error(c.code);
    EXPECT_EQ(code.message(), c.text) << c.code;
    EXPECT_EQ(fs::error_text(code), c.text) << c.code;
    // Comparing with an errc goes through the condition that the category maps the number to. A
    // number without such a match, like 4395 or the unknown 99999, must keep a condition of the
    // platform category and so equal no errc by accident.
    if (c.condition != std::errc{}) EXPECT_EQ(code, c.condition) << c.code;
    else EXPECT_EQ(code.default_error_condition().category(), fs::platform_category()) << c.code;
  }
  // A code of the standard category keeps the C library's words; the platform's texts are for the
  // platform's own numbers.
  EXPECT_EQ(fs::error_text(std::make_error_code(std::errc::invalid_argument)), "Invalid argument");
}

// A disk that is full, of blocks or of inodes, is named as the full disk by every failure it
// causes: a small disk of the test's own (a tmpfs in a mount namespace of its own).
TEST(ErrorText, AFullDiskIsNamedAsTheDisk) {
  QORV_TEST_WITH_OWN_PROCESSES();
  qorv::test::TempDir dir;
  const std::string disk = (dir.path() / "disk").string();
  stdfs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8") != 0)
    GTEST_SKIP() << "no tmpfs to be had here: " << std::strerror(errno);
  const std::string full_disk = "There is not enough space on the disk.";
  // Out of inodes: folders until none can be made.
  std::error_code ec;
  std::string folder = disk;
  // Each round goes one folder deeper and takes one more inode. Sixteen tries are more than eight
  // inodes can serve, so the loop ends with ec set, and folder then names the first one that could
  // not be made.
  for (int i = 0; i < 16 && !ec; ++i) {
    folder += "/f";
    fs::create_directories(fs::path(folder), ec);
  }
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.value(), 112);
  EXPECT_EQ(ec.message(), full_disk);
  EXPECT_EQ(ec, std::errc::no_space_on_device);
  try {
    // The parent is the folder that just failed, so the throwing form meets the same lack of
    // inodes and must say so in its message.
    fs::create_directories(fs::path(folder + "/g"));
    ADD_FAILURE() << "made a folder on a full disk";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find(full_disk), std::string::npos) << e.what();
  }
  // Out of blocks: a file larger than the disk.
  ASSERT_EQ(::umount(disk.c_str()), 0);
  // Mounted afresh without the inode limit, so that only blocks can run out: the text of 1 << 20
  // bytes is 16 times the 64k of the disk.
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0);
  EXPECT_FALSE(fs::write_file_no_follow(fs::path(disk + "/big"), std::string(1 << 20, 'x'), ec));
  EXPECT_EQ(ec.message(), full_disk);
}

}  // namespace
