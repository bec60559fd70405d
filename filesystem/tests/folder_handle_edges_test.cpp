// An opened folder's members at the edges of their contract: every member with a single name, a
// path with a separator, a dot name and a link at the name; the exact bits of everything the layer
// makes under the narrowest umasks; each flag of the file calls (exclusive, no link, no wait, a
// regular file only).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/no_follow.h"
#include "filesystem/read_stream.h"
#include "filesystem/temporary_file.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "fs_test_support.h"
#include "test_support/file_events.h"
#include "test_support/command.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;

constexpr int kInvalidName = 123;
constexpr fs::read_rules kWholePrivate{.only_private = true, .whole_only = true};

mode_t bits_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Sets the umask for the scope.
class umask_scope {
 public:
  explicit umask_scope(mode_t mask) : previous_(::umask(mask)) {}
  ~umask_scope() { ::umask(previous_); }
  umask_scope(const umask_scope&) = delete;
  umask_scope& operator=(const umask_scope&) = delete;

 private:
  mode_t previous_;
};

// The last write times of `folder` and what is in it, which a snapshot leaves out.
std::vector<long long> times_of(const stdfs::path& folder) {
  std::vector<long long> times;
  for (const stdfs::path& p : {folder, folder / "victim.txt", folder / "inner"}) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    times.push_back(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  }
  return times;
}

class FolderHandleEdges : public qorv::fs_test::OpenedFolderTest {
 protected:
  void SetUp() override {
    OpenedFolderTest::SetUp();
    if (HasFatalFailure()) return;
    stdfs::create_directories(outside / "inner");
    put(root.drive_c("d/x"), "x-data");
    put(root.drive_c("d/sub/y"), "y-data");
    stdfs::create_directory_symlink(outside, root.drive_c("d/escape"));
    stdfs::create_symlink(outside / "victim.txt", root.drive_c("d/lnk"));
    stdfs::create_directory_symlink(outside / "inner", root.drive_c("d/dirlnk"));
    put(root.path() / "source.txt", "source");
  }
};

// Each member, called with one name; the error it gives.
struct member {
  const char* name;
  std::function<std::error_code(const fs::folder_handle&, const std::string&, const stdfs::path& source)> call;
};

const std::vector<member>& members() {
  static const std::vector<member> all = {
      {"open_folder", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.open_folder(n, ec);
         return ec;
       }},
      {"create_folder", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         bool made = false;
         f.create_folder(n, fs::perms(0755), made, ec);
         return ec;
       }},
      {"read_file", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         bool whole = false;
         f.read_file(n, 100, whole, ec);
         return ec;
       }},
      {"read_private_file", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         bool whole = false;
         f.read_private_file(n, 100, whole, ec);
         return ec;
       }},
      {"read_file whole private", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         bool whole = false;
         f.read_file(n, 100, whole, ec, kWholePrivate);
         return ec;
       }},
      {"replace_file", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.replace_file(n, "evil", ec);
         return ec;
       }},
      {"remove_file", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.remove_file(n, ec);
         return ec;
       }},
      {"remove_all", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.remove_all(n, ec);
         return ec;
       }},
      {"entry_type", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.entry_type(n, ec);
         return ec;
       }},
      {"rename from", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.rename(n, f, "renamed", ec);
         return ec;
       }},
      {"rename to", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.rename("x", f, n, ec);
         return ec;
       }},
      {"create_file", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.create_file(n, fs::perms(0644), ec);
         return ec;
       }},
      {"open_file", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.open_file(n, ec);
         return ec;
       }},
      {"link_file", [](const fs::folder_handle& f, const std::string& n, const stdfs::path& source) {
         std::error_code ec;
         f.link_file(fs::path(source.string()), n, ec);
         return ec;
       }},
      {"link_file from", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.link_file(f, n, "linked", ec);
         return ec;
       }},
      {"link_file to", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.link_file(f, "x", n, ec);
         return ec;
       }},
      {"last_write_time", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.last_write_time(n, ec);
         return ec;
       }},
      {"last_write_time set", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.last_write_time(n, std::chrono::system_clock::now() - std::chrono::hours(24 * 400), ec);
         return ec;
       }},
      {"info", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.info(n, ec);
         return ec;
       }},
      {"open_append", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         fs::file_handle file = f.open_append(n, ec);
         std::error_code written;
         if (file) file.append("evil", false, written);
         return ec;
       }},
      {"move_aside", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.move_aside(n, ".aside-", ec);
         return ec;
       }},
      {"make_fresh_folder", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.make_fresh_folder(n, fs::perms(0755), ec);
         return ec;
       }},
      {"copy_file from", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file(n, f, "copied", fs::perms::none, ec);
         return ec;
       }},
      {"copy_file to", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file("x", f, n, fs::perms::none, ec);
         return ec;
       }},
      {"copy_file_new from", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file_new(n, f, "copied", fs::perms::none, ec);
         return ec;
       }},
      {"copy_file_new to", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file_new("x", f, n, fs::perms::none, ec);
         return ec;
       }},
      {"copy_file_in_place from", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file_in_place(n, f, "copied", fs::perms::none, ec);
         return ec;
       }},
      {"copy_file_in_place to", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file_in_place("x", f, n, fs::perms::none, ec);
         return ec;
       }},
      {"copy_file_in_new_folder from", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file_in_new_folder(n, f, "copied", fs::perms::none, ec);
         return ec;
       }},
      {"copy_file_in_new_folder to", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_file_in_new_folder("x", f, n, fs::perms::none, ec);
         return ec;
       }},
      {"copy_symlink from", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_symlink(n, f, "copied", ec);
         return ec;
       }},
      {"copy_symlink to", [](const fs::folder_handle& f, const std::string& n, const stdfs::path&) {
         std::error_code ec;
         f.copy_symlink("lnk", f, n, ec);
         return ec;
       }},
  };
  return all;
}

// Anything but a single name of the folder is refused by every member before it acts: a path
// into a folder inside, a path through a link inside, the folder itself, its parent, an empty
// name, the platform's separator. Nothing anywhere changes, inside or where the link leads.
TEST_F(FolderHandleEdges, EveryMemberRefusesAnythingButASingleName) {
  for (const member& m : members()) {
    for (const std::string& name :
         {std::string("sub/y"), std::string("escape/victim.txt"), std::string("escape/inner"),
          std::string("dirlnk/../x"), std::string(".."), std::string("."), std::string(""), std::string("sub\\y"),
          std::string("x/")}) {
      SCOPED_TRACE(std::string(m.name) + " '" + name + "'");
      const auto before = snapshot(root.path());
      EXPECT_EQ(m.call(d, name, root.path() / "source.txt").value(), kInvalidName);
      EXPECT_EQ(snapshot(root.path()), before);
    }
  }
}

// The copies that answer whether they copied never answer yes to a name they refused.
TEST_F(FolderHandleEdges, ARefusedCopyIsNotReportedDone) {
  for (const std::string name : {"sub/y", "..", ""}) {
    for (const bool in_place : {false, true}) {
      for (const bool as_target : {false, true}) {
        SCOPED_TRACE(std::string(in_place ? "in place" : "new") + (as_target ? " to '" : " from '") + name + "'");
        const std::string from = as_target ? "x" : name, to = as_target ? name : "copied";
        std::error_code ec;
        EXPECT_FALSE(in_place ? d.copy_file_in_place(from, d, to, fs::perms::none, ec)
                              : d.copy_file_new(from, d, to, fs::perms::none, ec));
        EXPECT_EQ(ec.value(), kInvalidName);
      }
    }
  }
}

// A single name works for every member (the refusals above are of the name, not of the member).
TEST_F(FolderHandleEdges, EveryMemberTakesASingleName) {
  const struct {
    const char* member;
    const char* name;
  } cases[] = {
      {"open_folder", "sub"},  {"create_folder", "made"}, {"read_file", "x"},       {"read_private_file", "x"}, {"read_file whole private", "x"}, {"replace_file", "x"},
      {"remove_file", "x"},    {"remove_all", "sub"},     {"entry_type", "x"},      {"rename from", "x"},
      {"rename to", "moved"},  {"create_file", "new"},    {"open_file", "x"},       {"link_file", "linked"},
      {"link_file from", "x"}, {"link_file to", "linked"},
      {"last_write_time", "x"}, {"last_write_time set", "x"}, {"info", "x"},
      {"open_append", "x"},    {"move_aside", "x"},       {"make_fresh_folder", "sub"}, {"copy_file from", "x"},
      {"copy_file to", "copy"}, {"copy_file_new from", "x"}, {"copy_file_new to", "copy"},
      {"copy_file_in_place from", "x"}, {"copy_file_in_place to", "copy"},
      {"copy_file_in_new_folder from", "x"}, {"copy_file_in_new_folder to", "copy"},
      {"copy_symlink from", "lnk"}, {"copy_symlink to", "copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    stdfs::remove_all(root.drive_c("d"));
    SetUp();  // a fresh folder for each member
    for (const member& m : members()) {
      if (std::string(m.name) == c.member) {
        EXPECT_FALSE(m.call(d, c.name, root.path() / "source.txt")) << c.name;
      }
    }
    if (std::string(c.member) == "link_file") {
      EXPECT_EQ(slurp(root.drive_c("d/linked")), "source");
    }
    if (std::string(c.member).rfind("link_file ", 0) == 0) {
      EXPECT_EQ(slurp(root.drive_c("d/linked")), "x-data");
    }
    if (std::string(c.member).rfind("copy_file", 0) == 0) {
      EXPECT_EQ(slurp(root.drive_c(std::string("d/") + (c.name == std::string("x") ? "copied" : c.name))), "x-data");
    }
    if (std::string(c.member).rfind("copy_symlink", 0) == 0) {
      EXPECT_EQ(stdfs::read_symlink(root.drive_c(std::string("d/") + (c.name == std::string("lnk") ? "copied" : c.name))),
                outside / "victim.txt");
    }
    if (std::string(c.member) == "open_append") {
      EXPECT_EQ(slurp(root.drive_c("d/x")), "x-dataevil");
    }
  }
}

// A link at the name is the link itself to every member: never followed, never written, removed
// or timed through; what it leads to stays as it was.
TEST_F(FolderHandleEdges, ALinkAtTheNameIsTheLinkItselfToEveryMember) {
  for (const member& m : members()) {
    for (const char* name : {"lnk", "dirlnk"}) {
      SCOPED_TRACE(std::string(m.name) + " " + name);
      stdfs::remove_all(root.drive_c("d"));
      SetUp();
      const auto outside_before = snapshot(outside);
      const auto times_before = times_of(outside);
      m.call(d, name, root.path() / "source.txt");
      EXPECT_EQ(snapshot(outside), outside_before);
      EXPECT_EQ(times_of(outside), times_before);
    }
  }
  // What each member answers at a link.
  std::error_code ec;
  EXPECT_EQ(d.entry_type("lnk", ec), fs::file_type::symlink);
  EXPECT_EQ(d.entry_type("dirlnk", ec), fs::file_type::symlink);
  d.open_folder("dirlnk", ec);
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  bool whole = false;
  d.read_file("lnk", 100, whole, ec);
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  d.read_private_file("lnk", 100, whole, ec);
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  d.read_file("lnk", 100, whole, ec, kWholePrivate);
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  EXPECT_FALSE(d.open_file("lnk", ec));
  EXPECT_EQ(ec.value(), fs::kErrorReparsePointEncountered);
  EXPECT_FALSE(d.create_file("lnk", fs::perms(0644), ec));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(d.link_file(fs::path((root.path() / "source.txt").string()), "lnk", ec));
  EXPECT_TRUE(ec);
  const auto link_time = d.last_write_time("lnk", ec);
  struct stat st {};
  ASSERT_EQ(::lstat(root.drive_c("d/lnk").c_str(), &st), 0);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(link_time.time_since_epoch()).count(), st.st_mtim.tv_sec);
  d.replace_file("lnk", "new", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(stdfs::is_symlink(root.drive_c("d/lnk")));
  EXPECT_EQ(slurp(root.drive_c("d/lnk")), "new");
  EXPECT_TRUE(d.remove_file("dirlnk", ec));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root.drive_c("d/dirlnk"))));
  EXPECT_EQ(slurp(outside / "victim.txt"), "victim");
  EXPECT_TRUE(stdfs::is_directory(outside / "inner"));
}

// create_file makes the file: a name that is taken (a regular file, a hard link to a file
// elsewhere, a link) is never opened, and what is there keeps its bytes.
// A read stream reads the open file from its start whatever the handle's own position (after an
// append it stands at the end), and a stream opened again on another file starts afresh: no
// state and nothing read ahead of the last file is left (the first file is read part way, to its
// end, then the next one).
TEST_F(FolderHandleEdges, AReadStreamStartsAtTheFileStartAndAfreshOnEachOpen) {
  std::error_code ec;
  fs::file_handle first = d.create_file("first", fs::perms(0644), ec);
  ASSERT_TRUE(first) << ec.message();
  ASSERT_TRUE(first.append("one\ntwo\n", false, ec)) << ec.message();
  put(root.drive_c("d/second"), "three\n");
  const fs::file_handle second = d.open_file("second", ec);
  ASSERT_TRUE(second) << ec.message();
  fs::read_stream stream;
  ASSERT_TRUE(first.open_stream(stream));
  std::string line;
  ASSERT_TRUE(std::getline(stream, line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(second.open_stream(stream));
  EXPECT_TRUE(std::getline(stream, line) && line == "three") << "the last file read part way: " << line;
  EXPECT_FALSE(std::getline(stream, line));
  ASSERT_TRUE(first.open_stream(stream));
  EXPECT_TRUE(std::getline(stream, line) && line == "one") << "after the end of the last file: " << line;
}

TEST_F(FolderHandleEdges, CreateFileNeverOpensWhatIsThere) {
  ASSERT_EQ(::link((outside / "victim.txt").c_str(), root.drive_c("d/hard").c_str()), 0);
  for (const char* name : {"x", "hard", "lnk", "sub"}) {
    SCOPED_TRACE(name);
    const auto before = snapshot(root.path());
    std::error_code ec;
    auto file = d.create_file(name, fs::perms(0644), ec);
    if (file) file.append("evil", false, ec);
    EXPECT_FALSE(file);
    EXPECT_TRUE(ec);
    EXPECT_EQ(snapshot(root.path()), before);
  }
}

// The descriptor of a file an opened folder gives stays inside the layer: the file is written and
// synced through its handle, read as the file opened whatever its name points to by now, handed
// whole to a C stream; every way out (the handle dropped, moved, handed on, refused by the
// stream) closes it exactly once.
TEST_F(FolderHandleEdges, AnOpenedFileIsClosedOnEveryWayOut) {
  const auto open_descriptors = [] {
    return std::distance(stdfs::directory_iterator("/proc/self/fd"), stdfs::directory_iterator());
  };
  const auto before = open_descriptors();
  std::error_code ec;
  {
    fs::file_handle made = d.create_file("new", fs::perms(0600), ec);
    ASSERT_TRUE(made) << ec.message();
    EXPECT_TRUE(made.append("ab", false, ec));
    EXPECT_TRUE(made.append(std::string("c\0d", 3), false, ec));
    EXPECT_TRUE(made.sync(ec)) << ec.message();
    EXPECT_EQ(made.size(), 5u);  // an embedded zero is a byte like any other
    fs::file_handle moved = std::move(made);
    EXPECT_FALSE(made);  // NOLINT(bugprone-use-after-move): the moved-from handle holds nothing
    EXPECT_FALSE(made.append("x", false, ec));
    EXPECT_EQ(ec.value(), 87);
    // A stream that cannot take the file (read from one open for writing) closes it.
    EXPECT_FALSE(std::move(moved).into_stream("rb"));
    EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_EQ(slurp(root.drive_c("d/new")), std::string("abc\0d", 5));
  {
    const fs::file_handle opened = d.open_file("x", ec);
    ASSERT_TRUE(opened) << ec.message();
    stdfs::remove(root.drive_c("d/x"));
    stdfs::create_symlink(outside / "victim.txt", root.drive_c("d/x"));
    fs::read_stream stream;
    ASSERT_TRUE(opened.open_stream(stream));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), "x-data");
  }
  fs::c_stream stream = d.open_file("sub", ec).into_stream("rb");
  EXPECT_FALSE(stream);
  EXPECT_EQ(ec.value(), 5);
  stream = d.open_file("new", ec).into_stream("rb");
  ASSERT_TRUE(stream) << ec.message();
  char got[8] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, stream.get()), 5u);
  // Another stream given to the owner closes the one it held; one let go closes with it.
  stream = d.open_file("new", ec).into_stream("rb");
  ASSERT_TRUE(stream) << ec.message();
  EXPECT_EQ(open_descriptors(), before + 1);
  stream = {};
  EXPECT_EQ(open_descriptors(), before);
  {
    const fs::c_stream held = d.open_file("new", ec).into_stream("rb");
    ASSERT_TRUE(held) << ec.message();
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);  // one gone out of scope closes
  // A close answers whether it succeeded, and leaves nothing held.
  stream = d.open_file("new", ec).into_stream("rb");
  ASSERT_TRUE(stream) << ec.message();
  EXPECT_TRUE(stream.close());
  EXPECT_FALSE(stream);
  EXPECT_TRUE(stream.close());
  EXPECT_EQ(open_descriptors(), before);
  // A close whose last flush fails (a pipe nobody reads any more) says so, and holds nothing after
  // either.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  struct sigaction ignore {}, kept {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &kept), 0);
  stream = fs::c_stream(::fdopen(ends[1], "w"));
  ASSERT_TRUE(stream);
  ASSERT_GE(std::fputs("buffered", stream.get()), 0);
  EXPECT_FALSE(stream.close());
  ::sigaction(SIGPIPE, &kept, nullptr);
  EXPECT_FALSE(stream);
  EXPECT_EQ(open_descriptors(), before);
}

// open_file gives a regular file only, and never waits: a folder, a FIFO and a device are refused
// with 5 at once (a FIFO without a writer would otherwise hold the reader forever).
TEST_F(FolderHandleEdges, OpenFileGivesARegularFileOnlyAndNeverWaits) {
  ASSERT_EQ(::mkfifo(root.drive_c("d/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", root.drive_c("d/null").c_str()), 0);
  std::error_code ec;
  const fs::c_stream x = d.open_file("x", ec).into_stream("rb");
  ASSERT_TRUE(x) << ec.message();
  // Reads block again, as a regular file's do.
  EXPECT_EQ(::fcntl(::fileno(x.get()), F_GETFL) & O_NONBLOCK, 0);
  for (const char* name : {"sub", "fifo"}) {
    SCOPED_TRACE(name);
    auto opened = std::async(std::launch::async, [&] {
      std::error_code open_ec;
      d.open_file(name, open_ec);
      return open_ec;
    });
    if (opened.wait_for(qorv::test::hung_bound()) != std::future_status::ready) {
      ::close(::open(root.drive_c("d/fifo").c_str(), O_WRONLY | O_NONBLOCK));  // let it go
      ADD_FAILURE() << "waited for a writer";
    }
    EXPECT_EQ(opened.get().value(), 5);
  }
  // read_file shares the rule.
  bool whole = false;
  d.read_file("fifo", 10, whole, ec);
  EXPECT_EQ(ec.value(), 5);
  d.read_file("sub", 10, whole, ec);
  EXPECT_EQ(ec.value(), 5);
}

// A private read takes a regular file of root's or this user's with one name that nobody else
// may write, up to its bound; anything another user could have written (each write bit alone, a
// second name, another owner) is refused unread with 5 and left as it is, never read as missing.
TEST_F(FolderHandleEdges, APrivateReadTakesOnlyWhatNoOtherUserCouldHaveWritten) {
  const bool root_user = ::geteuid() == 0;
  const struct {
    const char* what;
    mode_t mode;
    std::function<void(const stdfs::path&)> then;
    int error;
  } cases[] = {
      {"0600", 0600, [](const stdfs::path&) {}, 0},
      {"0644, read by all", 0644, [](const stdfs::path&) {}, 0},
      {"0620, the group's write bit alone", 0620, [](const stdfs::path&) {}, 5},
      {"0602, others' write bit alone", 0602, [](const stdfs::path&) {}, 5},
      {"a second name", 0600,
       [&](const stdfs::path& p) { ASSERT_EQ(::link(p.c_str(), (root.path() / "second").c_str()), 0); }, 5},
      {"another user's", 0600, [](const stdfs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && !root_user) continue;
    stdfs::remove(root.path() / "second");
    const stdfs::path file = root.drive_c("d/state");
    stdfs::remove(file);
    put(file, "0123456789");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    c.then(file);
    const auto before = snapshot(root.path());
    std::error_code ec;
    bool whole = false;
    const std::string read = d.read_private_file("state", 10, whole, ec);
    EXPECT_EQ(ec.value(), c.error);
    EXPECT_EQ(read, c.error == 0 ? "0123456789" : "");
    EXPECT_EQ(snapshot(root.path()), before);
  }
  // The bound: exactly its bytes are whole, one more is not.
  stdfs::remove(root.path() / "second");
  stdfs::remove(root.drive_c("d/state"));
  put(root.drive_c("d/state"), "0123456789", stdfs::perms(0600));
  std::error_code ec;
  bool whole = false;
  EXPECT_EQ(d.read_private_file("state", 10, whole, ec), "0123456789");
  EXPECT_TRUE(whole);
  EXPECT_EQ(d.read_private_file("state", 9, whole, ec), "012345678");
  EXPECT_FALSE(whole);
  // Missing stays missing: 2, not a refusal.
  d.read_private_file("missing", 10, whole, ec);
  EXPECT_EQ(ec.value(), 2);
}

// A whole private read gives a file within its bound whole, and nothing of one past it: one whose
// opened size is already past the bound is not read at all, one whose size said less than it held
// (a file grown since its size was looked at, as /proc's files always are) is read to one byte past
// the bound and given as nothing. Each is opened once, so the size judged is of the file read. What
// the private read refuses, it refuses too; nothing is changed.
TEST_F(FolderHandleEdges, AWholePrivateReadGivesAFileWithinItsBoundOrNothing) {
  constexpr std::uint64_t kLimit = 10;
  const stdfs::path file = root.drive_c("d/state");
  const struct {
    const char* what;
    std::size_t size;
    mode_t mode;
    int error;
    bool whole;
  } cases[] = {
      {"empty", 0, 0600, 0, true},
      {"one byte under the bound", kLimit - 1, 0600, 0, true},
      {"exactly the bound", kLimit, 0600, 0, true},
      {"one byte past the bound", kLimit + 1, 0600, 0, false},
      {"far past the bound", 4096, 0600, 0, false},
      {"the group's write bit", kLimit, 0620, 5, false},
      {"others' write bit, past the bound", kLimit + 1, 0602, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(file);
    put(file, std::string(c.size, 'x'), stdfs::perms(c.mode));
    const auto before = snapshot(root.path());
    qorv::test::file_events events(file);
    std::error_code ec;
    bool whole = !c.whole;
    const std::string text = d.read_file("state", kLimit, whole, ec, kWholePrivate);
    EXPECT_EQ(ec.value(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(whole, c.whole);
    }
    EXPECT_EQ(text, c.error == 0 && c.whole ? std::string(c.size, 'x') : "");
    const auto seen = events.take();
    EXPECT_EQ(seen.opened, 1);
    EXPECT_EQ(seen.read > 0, c.error == 0 && c.whole && c.size > 0) << "read only what is given";
    EXPECT_EQ(snapshot(root.path()), before);
  }
  // A second name: refused unread.
  stdfs::remove(file);
  put(file, "0123456789", stdfs::perms(0600));
  ASSERT_EQ(::link(file.c_str(), (root.path() / "second").c_str()), 0);
  std::error_code ec;
  bool whole = false;
  EXPECT_EQ(d.read_file("state", kLimit, whole, ec, kWholePrivate), "");
  EXPECT_EQ(ec.value(), 5);
  stdfs::remove(root.path() / "second");
  // Missing is 2; a FIFO is refused without waiting for a writer.
  d.read_file("missing", kLimit, whole, ec, kWholePrivate);
  EXPECT_EQ(ec.value(), 2);
  ASSERT_EQ(::mkfifo(root.drive_c("d/fifo").c_str(), 0600), 0);
  d.read_file("fifo", kLimit, whole, ec, kWholePrivate);
  EXPECT_EQ(ec.value(), 5);

  // This process's status in /proc: its opened size is 0 and it holds far more than 16 bytes.
  const fs::folder_handle proc = fs::open_folder_no_follow(fs::path("/proc/" + std::to_string(::getpid())), ec);
  ASSERT_TRUE(proc) << ec.message();
  ASSERT_EQ(proc.open_file("status", ec).size(), 0u);
  whole = true;
  EXPECT_EQ(proc.read_file("status", 16, whole, ec, kWholePrivate), "");
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(whole);
  const std::string status = proc.read_file("status", 1 << 20, whole, ec, kWholePrivate);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(whole);
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status.substr(0, 40);
}

// open_append takes a regular file only: a FIFO (which an open for reading and writing never waits
// on, so only the type test stops it) or a device at the name is refused with 5, nothing written.
TEST_F(FolderHandleEdges, OpenAppendTakesARegularFileOnly) {
  ASSERT_EQ(::mkfifo(root.drive_c("d/fifo").c_str(), 0600), 0);
  const bool device = ::mknod(root.drive_c("d/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  for (const std::string name : {"fifo", "null"}) {
    if (name == "null" && !device) continue;
    SCOPED_TRACE(name);
    std::error_code ec;
    EXPECT_FALSE(d.open_append(name, ec));
    EXPECT_EQ(ec.value(), 5);
  }
}

// A replacement takes the bits of a regular file at the name only: in place of a link (whose own
// bits are 0777), a FIFO or a folder it gets what the umask leaves of 0666, under 0077 and 0002.
TEST_F(FolderHandleEdges, ReplacementBitsComeFromARegularFileOnly) {
  ASSERT_EQ(::mkfifo(root.drive_c("d/fifo").c_str(), 0666), 0);
  ::chmod(root.drive_c("d/x").c_str(), 0640);
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    const umask_scope scope(mask);
    for (const char* name : {"lnk", "escape", "fifo", "sub", "missing"}) {
      EXPECT_EQ(static_cast<unsigned>(fs::replacement_perms(d, name)), 0666u & ~mask) << name << " umask " << mask;
    }
    EXPECT_EQ(static_cast<unsigned>(fs::replacement_perms(d, "x")), 0640u);
  }
}

// The umask belongs to the process: the layer reads it and never sets it, so a file another thread
// makes while the layer works out a new file's bits still gets the umask. Under 022 a thread makes
// files with 0666 while the layer works out the bits of a replacement in a loop (what
// replace_file_no_follow and write_file_no_follow use); none of hers comes out open to group or
// others, and each of the layer's new files has 0644. Every writer's calls: the next test.
TEST_F(FolderHandleEdges, AnotherThreadsFilesKeepTheUmaskWhileTheLayerWorksOutBits) {
  const umask_scope scope(022);
  const stdfs::path theirs = root.path() / "theirs";
  stdfs::create_directory(theirs);
  std::atomic<long> made{0};
  std::atomic<long> opened_up{0};
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    for (long i = 0; !stop.load(); ++i) {
      const std::string name = (theirs / std::to_string(i % 64)).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0) opened_up.fetch_add(1);
      ::close(fd);
      ::unlink(name.c_str());
      made.fetch_add(1);
    }
  });
  unsigned wrong_bits = 0;
  const auto has_0644 = [&](const char* name) {
    struct stat st {};
    if (::stat(root.drive_c(name).c_str(), &st) != 0 || (st.st_mode & 07777) != 0644) ++wrong_bits;
    ::unlink(root.drive_c(name).c_str());
  };
  // For as long as she makes 20,000 files beside it.
  long rounds = 0;
  for (const long until = made.load() + 20000; made.load() < until; ++rounds) {
    if (static_cast<unsigned>(fs::replacement_perms(d, "missing")) != 0644u) ++wrong_bits;
    if (rounds % 1024 != 0) continue;
    std::error_code ec;
    EXPECT_TRUE(fs::write_file_no_follow(fs::path("C:\\d\\replaced"), "r", ec)) << ec.message();
    has_0644("d/replaced");
  }
  stop = true;
  maker.join();
  EXPECT_EQ(opened_up.load(), 0) << "of " << made.load() << " files made beside " << rounds << " rounds";
  EXPECT_EQ(wrong_bits, 0u);
}

// No writer of the layer sets the umask, not even to read it (seen in a traced child's calls):
// each that gives a new file bits from the umask or exact ones, and each that makes a folder.
TEST_F(FolderHandleEdges, NoWriterSetsTheUmask) {
  long umask_calls = 0;
  const int code = qorv::fs_test::run_traced(
      [&] {
        std::error_code ec;
        int failed = 0;
        failed += static_cast<unsigned>(fs::replacement_perms(d, "missing")) == 0644u ? 0 : 1;
        fs::replace_file_no_follow(fs::path("C:\\d\\a"), "a", ec);
        failed += ec ? 1 : 0;
        failed += fs::write_file_no_follow(fs::path("C:\\d\\new\\b"), "b", ec) ? 0 : 1;
        failed += fs::write_file(fs::path("C:\\d\\c"), "c") ? 0 : 1;
        d.replace_file("e", "e", ec);
        failed += ec ? 1 : 0;
        failed += d.create_file("f", fs::perms(0640), ec) ? 0 : 1;
        bool made = false;
        failed += d.create_folder("g", fs::perms(0750), made, ec) ? 0 : 1;
        failed += fs::create_directories_no_follow(fs::path("C:\\d\\h\\i"), fs::perms(0755), ec) ? 0 : 1;
        failed += fs::temporary_file::make(d, "j", fs::perms(0600), ec) ? 0 : 1;
        return failed;
      },
      [&](const qorv::fs_test::traced_call& call) { umask_calls += call.nr == SYS_umask ? 1 : 0; });
  if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(umask_calls, 0);
}

// Everything the layer makes gets exactly the bits asked for, whatever the umask takes away: the
// narrowest umasks (0077, 0777) and one that takes group write (0002) with bits it would change.
TEST_F(FolderHandleEdges, WhatIsMadeHasExactlyTheBitsAskedForWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0077}, mode_t{0777}, mode_t{0002}, mode_t{0}}) {
    for (const mode_t want : {mode_t{0755}, mode_t{0777}, mode_t{0640}}) {
      const std::string tag = std::to_string(mask) + "-" + std::to_string(want);
      SCOPED_TRACE("umask " + std::to_string(mask) + " bits " + std::to_string(want));
      std::error_code ec;
      bool made = false;
      {
        const umask_scope scope(mask);
        EXPECT_TRUE(fs::create_directory_no_follow(fs::path("C:\\d\\dir" + tag), fs::perms(want), ec));
        EXPECT_FALSE(ec) << ec.message();
        d.create_folder("member" + tag, fs::perms(want), made, ec);
        EXPECT_TRUE(made);
        fs::create_folder_at(d.get(), "at" + tag, fs::perms(want), made, ec);
        EXPECT_TRUE(made);
        fs::create_directories_no_follow(fs::path("C:\\d\\chain" + tag + "\\inner"), fs::perms(want), ec);
        EXPECT_FALSE(ec) << ec.message();
        fs::make_fresh_folder_at(d.get(), "fresh" + tag, fs::perms(want), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(d.create_file("file" + tag, fs::perms(want & 0666), ec)) << ec.message();
      }
      for (const std::string name : {"dir", "member", "at", "chain", "chain/inner", "fresh"}) {
        const std::string entry = name == "chain/inner" ? "chain" + tag + "/inner" : name + tag;
        EXPECT_EQ(bits_of(root.drive_c("d/" + entry)), want) << entry;
      }
      EXPECT_EQ(bits_of(root.drive_c("d/file" + tag)), want & 0666);
    }
  }
}

// A file the layer copies or replaces keeps the bits it has (a copy its source's, a replacement
// the file's it replaces) whatever the umask; a new one gets what the umask leaves of 0666.
TEST_F(FolderHandleEdges, CopiesAndReplacementsKeepTheirBitsWhateverTheUmask) {
  put(root.drive_c("d/open"), "open", stdfs::perms(0666));
  put(root.drive_c("d/shut"), "shut", stdfs::perms(0600));
  for (const mode_t mask : {mode_t{0077}, mode_t{0777}, mode_t{0002}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string tag = std::to_string(mask);
    std::error_code ec;
    {
      const umask_scope scope(mask);
      fs::copy_file_at(d.get(), "open", d.get(), "copy" + tag, fs::perms::none, ec);
      EXPECT_FALSE(ec);
      fs::copy_file_at(d.get(), "shut", d.get(), "added" + tag, fs::perms(0044), ec);
      EXPECT_FALSE(ec);
      fs::replace_file_no_follow(fs::path("C:\\d\\open"), "again", ec);
      EXPECT_FALSE(ec);
      fs::replace_file_no_follow(fs::path("C:\\d\\new" + tag), "new", ec);
      EXPECT_FALSE(ec);
      fs::write_file_no_follow(fs::path("C:\\d\\made" + tag + "\\w"), "w", ec);
      EXPECT_FALSE(ec);
      EXPECT_TRUE(fs::write_file(fs::path("C:\\d\\whole" + tag), std::string("whole")));
      std::istringstream in("streamed");
      EXPECT_TRUE(fs::write_file(fs::path("C:\\d\\streamed" + tag), in));
    }
    EXPECT_EQ(bits_of(root.drive_c("d/copy" + tag)), 0666u);
    EXPECT_EQ(bits_of(root.drive_c("d/added" + tag)), 0644u);
    EXPECT_EQ(bits_of(root.drive_c("d/open")), 0666u);
    EXPECT_EQ(bits_of(root.drive_c("d/new" + tag)), 0666u & ~mask);
    EXPECT_EQ(bits_of(root.drive_c("d/made" + tag)), 0755u);
    EXPECT_EQ(bits_of(root.drive_c("d/made" + tag + "/w")), 0666u & ~mask);
    EXPECT_EQ(bits_of(root.drive_c("d/whole" + tag)), 0666u & ~mask);
    EXPECT_EQ(bits_of(root.drive_c("d/streamed" + tag)), 0666u & ~mask);
  }
}

using copier = std::function<bool(const std::string& from, const std::string& to, fs::perms add)>;

// Every way the layer copies a file into a new name, from and to the opened folder `d`: true when
// it says it copied.
std::vector<std::pair<const char*, copier>> file_copiers(const fs::folder_handle& d) {
  return {
      {"copy_file_no_follow", [](const std::string& from, const std::string& to, fs::perms) {
         std::error_code ec;
         fs::copy_file_no_follow(fs::path("C:\\d\\" + from), fs::path("C:\\d\\" + to), ec);
         return !ec;
       }},
      {"copy_file_at", [&d](const std::string& from, const std::string& to, fs::perms add) {
         std::error_code ec;
         fs::copy_file_at(d.get(), from, d.get(), to, add, ec);
         return !ec;
       }},
      {"copy_file_new_at", [&d](const std::string& from, const std::string& to, fs::perms add) {
         std::error_code ec;
         return fs::copy_file_new_at(d.get(), from, d.get(), to, add, ec) && !ec;
       }},
      {"copy_file_in_place_at", [&d](const std::string& from, const std::string& to, fs::perms add) {
         std::error_code ec;
         return fs::copy_file_in_place_at(d.get(), from, d.get(), to, add, ec) && !ec;
       }},
      {"copy_file_in_new_folder_at", [&d](const std::string& from, const std::string& to, fs::perms add) {
         std::error_code ec;
         return fs::copy_file_in_new_folder_at(d.get(), from, d.get(), to, add, ec) && !ec;
       }},
  };
}

// Every copy of a file gets exactly its source's bits and those added, set-id bits never, whatever
// the umask: under umask 0 they are the bits it is made with, under the others some are set after.
// A named copy is never executable before it is whole (looked at as each copies its data).
TEST_F(FolderHandleEdges, EveryFileCopyGetsExactlyItsBitsWhateverTheUmask) {
  const auto copies = file_copiers(d);
  const struct {
    const char* source;
    mode_t bits;
    mode_t add;
  } sources[] = {{"program", 04755, 0}, {"shut", 0600, 0}, {"open", 0666, 0}, {"added", 0600, 0055}};
  for (const auto& source : sources) {
    put(root.drive_c(std::string("d/") + source.source), "data", stdfs::perms(source.bits & 0777));
    ::chmod(root.drive_c(std::string("d/") + source.source).c_str(), source.bits);
  }
  for (const auto& [what, copy] : copies) {
    for (const mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0777}, mode_t{0002}}) {
      for (const auto& source : sources) {
        SCOPED_TRACE(std::string(what) + " of " + source.source + " under umask " + std::to_string(mask));
        const std::string to = std::string(what) + "-" + source.source + "-" + std::to_string(mask);
        {
          const umask_scope scope(mask);
          ASSERT_TRUE(copy(source.source, to, fs::perms(source.add)));
        }
        // The path form adds nothing.
        const mode_t add = std::string(what) == "copy_file_no_follow" ? 0 : source.add;
        EXPECT_EQ(bits_of(root.drive_c("d/" + to)), (source.bits | add) & 0777);
      }
    }
  }
  // What a traced copy of a program has at its name while its data is copied.
  mode_t while_copied = 07777;
  const int code = qorv::fs_test::run_traced(
      [&] {
        std::error_code ec;
        return fs::copy_file_in_new_folder_at(d.get(), "program", d.get(), "traced", fs::perms::none, ec) ? 0 : 1;
      },
      [&](const qorv::fs_test::traced_call& call) {
        if (call.nr == SYS_copy_file_range || call.nr == SYS_write) while_copied = bits_of(root.drive_c("d/traced"));
      });
  if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(while_copied & 0111, 0u) << std::oct << while_copied;
  EXPECT_EQ(bits_of(root.drive_c("d/traced")), 0755u);
}

// A copy cut short (the file-size limit reached part way) is reported as failed and leaves nothing
// at its name, by every way of copying.
TEST_F(FolderHandleEdges, EveryFileCopyCutShortIsReportedAndLeavesNothing) {
  put(root.drive_c("d/big"), std::string(4096, 'b'));
  for (const auto& [what, copy] : file_copiers(d)) {
    SCOPED_TRACE(what);
    const std::string to = std::string("cut-") + what;
    const pid_t child = ::fork();
    if (child == 0) {
      // The limit and its signal belong to the child alone.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1024, 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::_exit(copy("big", to, fs::perms::none) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reported as copied";
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root.drive_c("d/" + to))));
  }
}

// Every whole-file writer of the layer replaces a link at the name and never writes through it:
// a link to a file elsewhere, to a read-only file, to a folder and one that leads nowhere.
TEST_F(FolderHandleEdges, WholeFileWritersReplaceALinkAtTheName) {
  put(outside / "read-only.txt", "kept", stdfs::perms::owner_read);
  const struct {
    const char* writer;
    std::function<bool(const std::string& name)> write;
  } writers[] = {
      {"write_file", [](const std::string& n) { return fs::write_file(fs::path("C:\\d\\" + n), std::string("new")); }},
      {"write_file stream",
       [](const std::string& n) {
         std::istringstream in("new");
         return fs::write_file(fs::path("C:\\d\\" + n), in);
       }},
      {"write_file_no_follow",
       [](const std::string& n) {
         std::error_code ec;
         return fs::write_file_no_follow(fs::path("C:\\d\\" + n), "new", ec);
       }},
      {"replace_file_no_follow",
       [](const std::string& n) {
         std::error_code ec;
         fs::replace_file_no_follow(fs::path("C:\\d\\" + n), "new", ec);
         return !ec;
       }},
      {"replace_file",
       [this](const std::string& n) {
         std::error_code ec;
         d.replace_file(n, "new", ec);
         return !ec;
       }},
  };
  for (const auto& w : writers) {
    for (const stdfs::path& target : {outside / "victim.txt", outside / "read-only.txt", outside / "inner",
                                      outside / "missing"}) {
      SCOPED_TRACE(std::string(w.writer) + " at a link to " + target.filename().string());
      stdfs::remove(root.drive_c("d/at"));
      stdfs::create_symlink(target, root.drive_c("d/at"));
      const auto before = snapshot(outside);
      EXPECT_TRUE(w.write("at"));
      EXPECT_EQ(snapshot(outside), before);
      EXPECT_FALSE(stdfs::is_symlink(root.drive_c("d/at")));
      EXPECT_EQ(slurp(root.drive_c("d/at")), "new");
    }
  }
}

}  // namespace
