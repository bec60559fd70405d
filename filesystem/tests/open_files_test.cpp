// Acting on opened files: a second name for a file, kernel copies between C streams, reading a file
// only root or this user can have written, a mapped file whose file shrinks.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "filesystem/mapped_file.h"
#include "filesystem/open_files.h"
#include "fs_test_support.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

class OpenFiles : public qorv::fs_test::MachineTest {};

TEST_F(OpenFiles, LinkNamesTheFileItselfAndLeavesNothingWhenRefused) {
  put(root.drive_c("src/a.bin"), "payload");
  stdfs::create_directories(root.drive_c("cache"));
  ASSERT_TRUE(fs::link_opened_file(fs::path("C:\\src\\a.bin"), fs::path("C:\\cache\\entry")));
  EXPECT_EQ(slurp(root.drive_c("cache/entry")), "payload");
  EXPECT_TRUE(stdfs::equivalent(root.drive_c("cache/entry"), root.drive_c("src/a.bin")));

  // A link in place of the source, a folder, a FIFO nobody writes to, a missing file: refused at
  // once, and no temporary name stays.
  stdfs::create_symlink(root.drive_c("src/a.bin"), root.drive_c("src/link"));
  stdfs::create_directories(root.drive_c("src/folder"));
  ASSERT_EQ(::mkfifo(root.drive_c("src/fifo").c_str(), 0644), 0);
  const auto before = snapshot(root.drive_c("cache"));
  for (const char* source : {"C:\\src\\link", "C:\\src\\folder", "C:\\src\\fifo", "C:\\src\\absent"}) {
    EXPECT_FALSE(fs::link_opened_file(fs::path(source), fs::path("C:\\cache\\other"))) << source;
    EXPECT_EQ(snapshot(root.drive_c("cache")), before) << source;
  }
}

// Read only when nobody but root or this user can have written the file or put it at its name, and
// only up to the bound; the reason never holds the file's bytes.
TEST_F(OpenFiles, OwnedFileIsReadOnlyWhenNobodyElseCouldHaveWrittenOrNamedIt) {
  constexpr std::uint64_t kLimit = 16;
  const auto flags = root.drive_c("flags");
  const auto file = flags / "f.cfg";
  const std::string own = "a = 1\n";
  const struct Case {
    const char* what;
    std::function<void()> make;  // from a private folder holding f.cfg (0600, `own`)
    const char* name;
    fs::owned_file answer;
    const char* why;
  } cases[] = {
      {"own file", [] {}, "f.cfg", fs::owned_file::read, ""},
      {"spelt in another case", [] {}, "F.CFG", fs::owned_file::read, ""},
      {"exactly the bound", [&] { put(file, std::string(kLimit, 'x'), stdfs::perms(0600)); }, "f.cfg",
       fs::owned_file::read, ""},
      {"one byte past the bound", [&] { put(file, std::string(kLimit + 1, 'x'), stdfs::perms(0600)); }, "f.cfg",
       fs::owned_file::untrusted, "larger than 16 bytes (17)"},
      {"writable by the group", [&] { stdfs::permissions(file, stdfs::perms(0620)); }, "f.cfg",
       fs::owned_file::untrusted, "writable by group or others (mode 0620)"},
      {"writable by others only", [&] { stdfs::permissions(file, stdfs::perms(0602)); }, "f.cfg",
       fs::owned_file::untrusted, "writable by group or others (mode 0602)"},
      {"a link to an own file", [&] { stdfs::create_symlink(file, flags / "link.cfg"); }, "link.cfg",
       fs::owned_file::untrusted, "a link"},
      {"a link spelt in another case", [&] { stdfs::create_symlink(file, flags / "link.cfg"); }, "LINK.CFG",
       fs::owned_file::untrusted, "a link"},
      {"a second name", [&] { stdfs::create_hard_link(file, root.path() / "elsewhere"); }, "f.cfg",
       fs::owned_file::untrusted, "it has 2 names"},
      {"a folder", [] {}, "", fs::owned_file::untrusted, "not a regular file"},
      {"a FIFO, without waiting for a writer", [&] { ::mkfifo((flags / "fifo").c_str(), 0600); }, "fifo",
       fs::owned_file::untrusted, "not a regular file"},
      {"in a folder others may write to", [&] { stdfs::permissions(flags, stdfs::perms(01777)); }, "f.cfg",
       fs::owned_file::untrusted, "its folder is writable by group or others (mode 1777)"},
      {"in a folder only others may write to", [&] { stdfs::permissions(flags, stdfs::perms(0757)); }, "f.cfg",
       fs::owned_file::untrusted, "its folder is writable by group or others (mode 0757)"},
      {"a link on the way", [&] { stdfs::rename(flags, root.drive_c("real")), stdfs::create_directory_symlink(
                                                                                  root.drive_c("real"), flags); },
       "f.cfg", fs::owned_file::untrusted, "a link on the way to it"},
      {"absent", [] {}, "absent.cfg", fs::owned_file::absent, ""},
      {"absent in a folder others may write to", [&] { stdfs::permissions(flags, stdfs::perms(01777)); },
       "absent.cfg", fs::owned_file::absent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    stdfs::remove_all(flags, ec);
    stdfs::remove_all(root.drive_c("real"), ec);
    stdfs::remove(root.path() / "elsewhere", ec);
    put(file, own, stdfs::perms(0600));
    stdfs::permissions(flags, stdfs::perms(0755));
    c.make();
    std::string text = "stale";
    std::string why;
    const std::string name = *c.name ? std::string("C:\\flags\\") + c.name : std::string("C:\\flags");
    EXPECT_EQ(fs::read_owned_file(fs::path(name), kLimit, text, why), c.answer);
    EXPECT_EQ(why, c.why);
    if (c.answer == fs::owned_file::read) EXPECT_EQ(text, slurp(file));
    else EXPECT_TRUE(text.empty());
  }
  if (::geteuid() == 0) {
    stdfs::permissions(flags, stdfs::perms(0755));
    ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
    std::string text;
    std::string why;
    EXPECT_EQ(fs::read_owned_file(fs::path("C:\\flags\\f.cfg"), kLimit, text, why), fs::owned_file::untrusted);
    EXPECT_EQ(why, "owned by another user (uid 12345)");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(flags.c_str(), 12345, 12345), 0);
    EXPECT_EQ(fs::read_owned_file(fs::path("C:\\flags\\f.cfg"), kLimit, text, why), fs::owned_file::untrusted);
    EXPECT_EQ(why, "its folder is owned by another user (uid 12345)");
  }
}

// A flag file an honest writer replaces again and again while it is read (a new file under another
// name, renamed onto it: the demos' and an administrator's tools' way) is read each time, the old
// text or the new: the file opened just before a rename has no name left by the time it is judged,
// and none is no second name. The writer has replaced the file before the first read and goes on
// until after the last.
TEST_F(OpenFiles, AnOwnedFileReplacedByRenamesMeanwhileIsReadEachTime) {
  const auto flags = root.drive_c("flags");
  put(flags / "f.cfg", "a\n", stdfs::perms(0644));
  stdfs::permissions(flags, stdfs::perms(0755));
  std::atomic<bool> done{false};
  std::promise<void> replaced;
  std::thread writer([&] {
    for (long n = 0; !done; ++n) {
      put(flags / "f.cfg.new", n % 2 == 0 ? "b\n" : "a\n", stdfs::perms(0644));
      stdfs::rename(flags / "f.cfg.new", flags / "f.cfg");
      if (n == 1) replaced.set_value();
    }
  });
  replaced.get_future().wait();
  int refused = 0;
  std::string last_why;
  for (int reads = 0; reads < 4000; ++reads) {
    std::string text;
    std::string why;
    const fs::owned_file answer = fs::read_owned_file(fs::path("C:\\flags\\f.cfg"), 16, text, why);
    if (answer != fs::owned_file::read || (text != "a\n" && text != "b\n")) {
      ++refused;
      last_why = why;
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(refused, 0) << last_why;
}

TEST_F(OpenFiles, RangeCopyTellsAShortSourceFromAWholeCopy) {
  put(root.drive_c("in.bin"), "0123456789");
  std::FILE* in = std::fopen(root.drive_c("in.bin").c_str(), "rb");
  std::FILE* out = std::fopen(root.drive_c("out.bin").c_str(), "wb");
  ASSERT_TRUE(in != nullptr && out != nullptr);
  ASSERT_EQ(std::fgetc(in), '0');  // the copy starts where the stream stands
  std::error_code ec;
  const fs::range_copy first = fs::copy_range(in, out, 4, ec);
  if (first == fs::range_copy::unsupported) {
    std::fclose(in);
    std::fclose(out);
    GTEST_SKIP() << "no kernel copies between these files";
  }
  EXPECT_EQ(first, fs::range_copy::copied);
  EXPECT_EQ(std::fgetc(in), '5');  // left just past what was copied
  EXPECT_EQ(fs::copy_range(in, out, 100, ec), fs::range_copy::short_source);
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(slurp(root.drive_c("out.bin")), "12346789");  // "5" was read by the stream
}

TEST_F(OpenFiles, MappedFileReadsNoFurtherThanTheFileNowEnds) {
  put(root.drive_c("big.bin"), std::string(8192, 'x'));
  std::ifstream stream(root.drive_c("big.bin"), std::ios::binary);
  auto mapped = fs::mapped_file::map(stream);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->mapped_size(), 8192u);
  EXPECT_EQ(mapped->data()[8191], 'x');
  stdfs::resize_file(root.drive_c("big.bin"), 100);
  std::uint64_t size = 0;
  ASSERT_TRUE(mapped->current_size(size));
  EXPECT_EQ(size, 100u);

  std::istringstream not_a_file("bytes");
  EXPECT_EQ(fs::mapped_file::map(not_a_file), nullptr);
  put(root.drive_c("empty.bin"), "");
  std::ifstream empty(root.drive_c("empty.bin"), std::ios::binary);
  EXPECT_EQ(fs::mapped_file::map(empty), nullptr);
}

}  // namespace
