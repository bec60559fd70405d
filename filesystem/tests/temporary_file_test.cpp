// The layer's one temporary file: made beside its target under one name scheme with exactly the
// bits asked for, kept onto the target (a link there replaced, never written through) or
// discarded on every other way out; the one recogniser of its names and the one cleaner of the
// temporaries a killed process left, at the edge of its hour.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/no_follow.h"
#include "filesystem/temporary_file.h"
#include "fs_test_support.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

class TemporaryFile : public qorv::fs_test::OpenedFolderTest {
 protected:
  std::set<std::string> names() const {
    std::error_code ec;
    const auto all = d.names(ec);
    return {all.begin(), all.end()};
  }
};

// Kept, the temporary takes the target's name in one rename: a link standing there is replaced
// and what it leads to stays as it was; nothing else is left in the folder.
TEST_F(TemporaryFile, KeptItReplacesTheTargetAndALinkThere) {
  stdfs::create_symlink(outside / "victim.txt", root.drive_c("d/t"));
  const auto outside_before = snapshot(outside);
  std::error_code ec;
  fs::temporary_file temp = fs::temporary_file::make(d, "t", fs::perms(0640), ec);
  ASSERT_TRUE(temp) << ec.message();
  EXPECT_TRUE(fs::is_temporary_name("t", temp.name())) << temp.name();
  EXPECT_EQ(temp.name().size(), std::string("t.").size() + 12);
  ASSERT_TRUE(temp.file().append("new", false, ec));
  ASSERT_TRUE(temp.keep(ec)) << ec.message();
  EXPECT_FALSE(stdfs::is_symlink(root.drive_c("d/t")));
  EXPECT_EQ(slurp(root.drive_c("d/t")), "new");
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(names(), std::set<std::string>{"t"});
  EXPECT_FALSE(temp.keep(ec)) << "kept once only";
}

// The open that makes the temporary never opens a name already there, whatever stands at it when
// the call runs (a link leading outside, a file of someone else's), planted by the tracer of a
// child at exactly that moment, which a random name cannot guard: another name is tried, and what
// was planted stays as it was. The data is synced before the rename that keeps it.
TEST_F(TemporaryFile, ANameTakenAtTheMomentOfTheOpenIsNeverOpened) {
  for (const bool plant_link : {true, false}) {
    SCOPED_TRACE(plant_link ? "a link" : "a file");
    for (const auto& name : names()) stdfs::remove(root.drive_c("d/" + name));
    std::vector<std::string> planted;
    std::vector<long> calls;
    const int code = qorv::fs_test::run_traced(
        [&] {
          std::error_code ec;
          fs::temporary_file temp = fs::temporary_file::make(d, "t", fs::perms(0644), ec);
          if (!temp) return 1;
          if (!temp.file().append("new", false, ec)) return 2;
          return temp.keep(ec) ? 0 : 3;
        },
        [&](const qorv::fs_test::traced_call& call) {
          calls.push_back(call.nr);
          if (call.nr != SYS_openat || !planted.empty()) return;
          const std::string name = call.text(1);
          if (name.rfind("t.", 0) != 0) return;
          const auto at = root.drive_c("d/" + name);
          if (plant_link) {
            stdfs::create_symlink(outside / "victim.txt", at);
          } else {
            put(at, "planted");
          }
          planted.push_back(name);
        });
    if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
    EXPECT_EQ(code, 0);
    ASSERT_EQ(planted.size(), 1u);
    EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
    EXPECT_EQ(slurp(root.drive_c("d/t")), "new");
    EXPECT_EQ(names(), (std::set<std::string>{"t", planted[0]}));
    if (plant_link) {
      EXPECT_TRUE(stdfs::is_symlink(root.drive_c("d/" + planted[0])));
    } else {
      EXPECT_EQ(slurp(root.drive_c("d/" + planted[0])), "planted");
    }
    const auto at = [&](std::initializer_list<long> wanted) {
      return std::find_first_of(calls.begin(), calls.end(), wanted.begin(), wanted.end()) - calls.begin();
    };
    EXPECT_LT(at({SYS_fsync, SYS_fdatasync}), at({SYS_rename, SYS_renameat, SYS_renameat2}));
  }
}

// Every way out but keep removes the temporary (dropped, discarded, replaced by another) and
// leaves the target alone; a moved-from temporary removes nothing its new owner holds.
TEST_F(TemporaryFile, EveryOtherWayOutRemovesIt) {
  put(root.drive_c("d/t"), "old");
  std::error_code ec;
  {
    fs::temporary_file dropped = fs::temporary_file::make(d, "t", fs::perms(0600), ec);
    ASSERT_TRUE(dropped);
    dropped.file().append("torn", false, ec);
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(names(), std::set<std::string>{"t"});
  fs::temporary_file first = fs::temporary_file::make(d, "t", fs::perms(0600), ec);
  fs::temporary_file moved = std::move(first);
  first.discard();  // NOLINT(bugprone-use-after-move): holds nothing, removes nothing
  EXPECT_EQ(names().size(), 2u);
  moved = fs::temporary_file::make(d, "t", fs::perms(0600), ec);  // the first one goes
  EXPECT_EQ(names().size(), 2u);
  moved.discard();
  EXPECT_EQ(names(), std::set<std::string>{"t"});
  EXPECT_EQ(slurp(root.drive_c("d/t")), "old");
}

// The bits are exactly those asked for whatever the umask; a target that is no single name of
// the folder is refused with 123 before anything is made.
TEST_F(TemporaryFile, ExactBitsAndSingleTargetsOnly) {
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}, mode_t{0777}}) {
    const mode_t previous = ::umask(mask);
    std::error_code ec;
    fs::temporary_file temp = fs::temporary_file::make(d, "t", fs::perms(0664), ec);
    ::umask(previous);
    ASSERT_TRUE(temp) << ec.message();
    struct stat st {};
    ASSERT_EQ(::lstat(root.drive_c("d/" + temp.name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u) << "umask " << mask;
  }
  for (const std::string target : {"a/b", "..", ".", "", "escape\\x"}) {
    std::error_code ec;
    EXPECT_FALSE(fs::temporary_file::make(d, target, fs::perms(0600), ec)) << target;
    EXPECT_EQ(ec.value(), 123) << target;
  }
  EXPECT_TRUE(names().empty());
}

// Written through its stream, the temporary is still kept or discarded as a whole: the stream is
// the temporary's (the same on every call, the handle emptied), flushed and synced by keep; a
// write the stream could not flush fails keep (a file size limit in a child here: the stream's
// buffer reaches the file only then), the temporary removed and the target as it was.
TEST_F(TemporaryFile, WrittenThroughItsStreamItIsStillKeptOrDiscardedWhole) {
  put(root.drive_c("d/t"), "old");
  std::error_code ec;
  {
    fs::temporary_file dropped = fs::temporary_file::make(d, "t", fs::perms(0644), ec);
    ASSERT_TRUE(dropped && dropped.stream() != nullptr);
    EXPECT_EQ(std::fputs("torn", dropped.stream()), 1);
  }
  EXPECT_EQ(names(), std::set<std::string>{"t"});
  fs::temporary_file temp = fs::temporary_file::make(d, "t", fs::perms(0644), ec);
  std::FILE* const stream = temp.stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(temp.stream(), stream);
  EXPECT_FALSE(temp.file());
  fs::temporary_file moved = std::move(temp);
  EXPECT_EQ(moved.stream(), stream);
  EXPECT_EQ(std::fputs("new", stream), 1);
  EXPECT_EQ(slurp(root.drive_c("d/" + moved.name())), "") << "still in the stream's buffer";
  ASSERT_TRUE(moved.keep(ec)) << ec.message();
  EXPECT_EQ(slurp(root.drive_c("d/t")), "new");
  EXPECT_EQ(names(), std::set<std::string>{"t"});

  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2, 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    std::error_code failed;
    fs::temporary_file big = fs::temporary_file::make(d, "t", fs::perms(0644), failed);
    if (!big || std::fputs("longer than the limit", big.stream()) < 0) ::_exit(4);
    if (big.keep(failed)) ::_exit(1);
    ::_exit(failed ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(root.drive_c("d/t")), "new");
  EXPECT_EQ(names(), std::set<std::string>{"t"});
}

// A drawn name holds the whole target where it fits in 255 bytes with its digits, and is cut short
// (at the start of a character, never inside one) where it would not: the recogniser takes the
// same cut, and a copy at it of the longest target a folder holds can be made and kept.
TEST_F(TemporaryFile, DrawnNamesFitTheNameLimitWholeCharacters) {
  const std::string two_bytes = "\xc3\xa9";  // one character, two bytes
  put(root.drive_c("d/source"), "whole");
  const struct {
    std::string target;
    std::size_t kept;  // bytes of the target the name keeps
  } cases[] = {
      {std::string(242, 'n'), 242},                   // 242 + 13 = 255: whole
      {std::string(243, 'n'), 242},                   // one past: cut
      {std::string(255, 'n'), 242},                   // the longest name a folder holds
      {std::string(241, 'n') + two_bytes, 241},       // the cut would split the character
      {std::string(240, 'n') + two_bytes + "x", 242},  // it ends where the character does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.size());
    const std::string name = fs::temporary_file::draw_name(c.target);
    EXPECT_EQ(name.size(), c.kept + 13);
    EXPECT_EQ(name.compare(0, c.kept, c.target, 0, c.kept), 0);
    EXPECT_EQ(name[c.kept], '.');
    EXPECT_TRUE(fs::is_temporary_name(c.target, name));
    EXPECT_FALSE(fs::is_temporary_name(c.target, c.target.substr(0, c.kept - 1) + name.substr(c.kept)));
    std::error_code ec;
    fs::temporary_file copy = fs::temporary_file::copy_of(d, "source", false, d, c.target, name, fs::perms::none, ec);
    ASSERT_TRUE(copy) << ec.message();
    EXPECT_TRUE(copy.keep(ec)) << ec.message();
    EXPECT_EQ(slurp(root.drive_c("d/" + c.target)), "whole");
  }
}

// A copy made at a name drawn ahead: the source's data with its holes, its bits with those added
// whatever the umask, kept onto the target as it is spelt there; a link copied as the link itself
// (only when asked: a link where a file is asked for is refused, not followed); the name made
// exclusively (a link planted at it stays, and so does what it leads to); a name not drawn for the
// target refused before anything is made; and every way out but keep removes it.
TEST_F(TemporaryFile, CopiesMadeAtANameDrawnAhead) {
  stdfs::create_directories(root.drive_c("src"));
  std::error_code ec;
  const fs::folder_handle src = fs::open_folder_no_follow(fs::path("C:\\src"), ec);
  ASSERT_TRUE(src) << ec.message();
  const auto sparse = root.drive_c("src/sparse.bin");
  put(sparse, "head");
  stdfs::resize_file(sparse, std::uintmax_t{8} << 20);
  stdfs::permissions(sparse, stdfs::perms(0550));
  stdfs::create_symlink("sparse.bin", root.drive_c("src/link"));
  put(root.drive_c("d/Sparse.BIN"), "old");

  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    const mode_t previous = ::umask(mask);
    const std::string name = fs::temporary_file::draw_name("sparse.bin");
    fs::temporary_file copy =
        fs::temporary_file::copy_of(src, "sparse.bin", false, d, "sparse.bin", name, fs::perms::owner_write, ec);
    ::umask(previous);
    ASSERT_TRUE(copy) << ec.message();
    EXPECT_EQ(copy.name(), name);
    struct stat st {};
    ASSERT_EQ(::lstat(root.drive_c("d/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "umask " << mask;
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes are kept";
    ASSERT_TRUE(copy.keep(ec)) << ec.message();
    EXPECT_EQ(names(), std::set<std::string>{"Sparse.BIN"}) << "the entry there in another case is replaced";
    EXPECT_EQ(stdfs::file_size(root.drive_c("d/Sparse.BIN")), std::uintmax_t{8} << 20);
    EXPECT_EQ(slurp(root.drive_c("d/Sparse.BIN")).substr(0, 4), "head");
  }

  const std::string link_name = fs::temporary_file::draw_name("link");
  fs::temporary_file link = fs::temporary_file::copy_of(src, "link", true, d, "link", link_name, fs::perms::none, ec);
  ASSERT_TRUE(link) << ec.message();
  ASSERT_TRUE(link.keep(ec)) << ec.message();
  EXPECT_EQ(stdfs::read_symlink(root.drive_c("d/link")), "sparse.bin");
  EXPECT_FALSE(fs::temporary_file::copy_of(src, "link", false, d, "link", fs::temporary_file::draw_name("link"),
                                           fs::perms::none, ec));
  EXPECT_TRUE(ec) << "a link where a file is asked for";

  const std::string taken = fs::temporary_file::draw_name("t");
  stdfs::create_symlink(outside / "victim.txt", root.drive_c("d/" + taken));
  for (const bool as_link : {false, true}) {
    EXPECT_FALSE(fs::temporary_file::copy_of(src, as_link ? "link" : "sparse.bin", as_link, d, "t", taken,
                                             fs::perms::none, ec));
    EXPECT_EQ(ec.value(), 80) << as_link;
  }
  EXPECT_TRUE(stdfs::is_symlink(root.drive_c("d/" + taken)));
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
  stdfs::remove(root.drive_c("d/" + taken));

  const std::string drawn = fs::temporary_file::draw_name("t");
  const struct {
    std::string target, name;
  } refused[] = {
      {"t", "t.Ab9xZ0"},               // the earlier scheme: never drawn
      {"t", "u" + drawn.substr(1)},    // another target's
      {"t", "t"},                      // the target itself
      {"a/b", "a/b" + drawn.substr(1)},
      {"..", ".." + drawn.substr(1)},
      {"t", "x/" + drawn},
  };
  const auto before = names();
  for (const auto& r : refused) {
    EXPECT_FALSE(fs::temporary_file::copy_of(src, "sparse.bin", false, d, r.target, r.name, fs::perms::none, ec)) << r.name;
    EXPECT_EQ(ec.value(), 123) << r.name;
  }
  EXPECT_FALSE(fs::temporary_file::copy_of(src, "../d/t", false, d, "t", drawn, fs::perms::none, ec));
  EXPECT_EQ(ec.value(), 123);
  EXPECT_EQ(names(), before);

  {
    fs::temporary_file dropped = fs::temporary_file::copy_of(src, "sparse.bin", false, d, "t", drawn, fs::perms::none, ec);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(names().count(drawn), 1u);
    fs::temporary_file moved = std::move(dropped);
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(names(), before);
  fs::temporary_file discarded = fs::temporary_file::copy_of(src, "sparse.bin", false, d, "t", drawn, fs::perms::none, ec);
  ASSERT_TRUE(discarded);
  discarded.discard();
  EXPECT_FALSE(discarded) << "a discarded copy holds nothing";
  EXPECT_FALSE(discarded.keep(ec));
  EXPECT_EQ(names(), before);

  // A keep that fails (a folder with something in it at the target) removes the copy at once, not
  // when the object goes, and leaves the folder at the target as it was.
  put(root.drive_c("d/full/inside"), "kept");
  fs::temporary_file blocked = fs::temporary_file::copy_of(src, "sparse.bin", false, d, "full",
                                                           fs::temporary_file::draw_name("full"), fs::perms::none, ec);
  ASSERT_TRUE(blocked) << ec.message();
  EXPECT_FALSE(blocked.keep(ec));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(blocked);
  auto with_full = before;
  with_full.insert("full");
  EXPECT_EQ(names(), with_full);
  EXPECT_EQ(slurp(root.drive_c("d/full/inside")), "kept");
}

TEST(TemporaryName, OneRecogniserForBothSchemes) {
  const struct {
    const char* candidate;
    bool temporary;
  } cases[] = {
      {"t.json.0123456789ab", true},   // temporary_file, replace_file
      {"t.json.Ab9xZ0", true},         // write_file, link_opened_file, earlier builds
      {"t.json.0123456789AB", false},  // twelve digits are lower-case hexadecimal
      {"t.json.0123456789a", false},   // eleven
      {"t.json.0123456789abc", false}, // thirteen
      {"t.json.Ab9xZ", false},         // five
      {"t.json.Ab9x-0", false},
      {"t.json-0123456789ab", false},
      {"u.json.0123456789ab", false},
      {"t.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::is_temporary_name("t.json", c.candidate), c.temporary) << c.candidate;
}

// The cleaner removes the regular temporaries of accepted targets that nobody wrote to for an
// hour or more (the bound itself included), and nothing else: a younger one (another process may
// be writing it), the targets themselves, temporaries of other names, a folder or a link that
// looks like one.
TEST_F(TemporaryFile, TheCleanerRemovesLeftOversAnHourOldOrMore) {
  const auto now = std::chrono::system_clock::now();
  const struct {
    const char* name;
    std::chrono::system_clock::duration age;
    bool removed;
  } cases[] = {
      {"a.json.0123456789ab", std::chrono::hours(2), true},
      {"a.json.abc123", std::chrono::hours(1), true},
      {"a.json.0123456789ac", std::chrono::hours(1) - std::chrono::seconds(1), false},
      {"a.json", std::chrono::hours(5), false},
      {"b.txt.0123456789ab", std::chrono::hours(5), false},
  };
  std::error_code ec;
  for (const auto& c : cases) {
    put(root.drive_c(std::string("d/") + c.name), "x");
    d.last_write_time(c.name, now - c.age, ec);
    ASSERT_FALSE(ec) << c.name;
  }
  stdfs::create_directory(root.drive_c("d/a.json.0123456789ad"));
  stdfs::create_symlink(outside / "victim.txt", root.drive_c("d/a.json.0123456789ae"));
  for (const char* odd : {"a.json.0123456789ad", "a.json.0123456789ae"}) d.last_write_time(odd, now - std::chrono::hours(5), ec);
  const auto removed =
      fs::remove_left_over_temporaries(d, [](const std::string& target) { return target == "a.json"; }, now, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{"a.json.0123456789ab", "a.json.abc123"}));
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(root.drive_c(std::string("d/") + c.name)), !c.removed) << c.name;
  EXPECT_TRUE(stdfs::is_directory(root.drive_c("d/a.json.0123456789ad")));
  EXPECT_TRUE(stdfs::is_symlink(root.drive_c("d/a.json.0123456789ae")));
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
}

}  // namespace
