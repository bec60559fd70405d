// A later call for the data folder gives the folder it opened before only while both halves of the
// rule hold: the name still holds that very folder, and the folder is still private. Each half is
// broken alone here, with a private folder standing at the name, so only that half can tell. And
// the folders the first call makes on the way.

#include <sys/stat.h>
#include <sys/syscall.h>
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

struct identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const identity& other) const { return dev == other.dev && ino == other.ino; }
};

identity of_descriptor(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

identity of_path(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino};
}

class DataFolderLaterCall : public qorv::fs_test::MachineTest {
 protected:
  std::shared_ptr<const fs::folder_handle> open(std::error_code& ec, std::string* aside = nullptr) {
    return fs::open_data_folder(fs::path("C:\\ProgramData\\Product"), ec, aside);
  }
};

// The folder is moved away and another private folder, root's own with the right bits, put at the
// name: a later call gives the folder now at the name, not the one it held.
TEST_F(DataFolderLaterCall, AnotherPrivateFolderAtTheNameIsTheOneGiven) {
  std::error_code ec;
  const auto first = open(ec);
  ASSERT_TRUE(first) << ec.message();
  qorv::fs_test::put(folder / "mark", "first");
  stdfs::rename(folder, root.drive_c("ProgramData/Elsewhere"));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const auto second = open(ec);
  ASSERT_TRUE(second) << ec.message();
  EXPECT_NE(second, first);
  EXPECT_EQ(of_descriptor(second->get()), of_path(folder));
  EXPECT_TRUE(moved_aside().empty());  // a private folder at the name is the product's: taken as it is
  bool whole = false;
  EXPECT_EQ(second->read_file("mark", 10, whole, ec), "");
  // And the folder now held is given while it stays so.
  EXPECT_EQ(open(ec), second);
}

// The folder stays at its name but is opened to others (to all, to its group) or given to another
// user: a later call does not give it again; it is moved aside and a private one made.
TEST_F(DataFolderLaterCall, TheSameFolderNoLongerPrivateIsNotGivenAgain) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to give a folder away";
  const struct {
    const char* what;
    std::function<int(const char*)> change;
  } cases[] = {
      {"opened to all", [](const char* p) { return ::chmod(p, 0777); }},
      {"opened to its group", [](const char* p) { return ::chmod(p, 0775); }},
      {"given to another user",
       [](const char* p) { return ::chown(p, qorv::test::second_user_uid(), qorv::test::second_user_gid()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& aside : moved_aside()) stdfs::remove_all(root.drive_c("ProgramData") / aside);
    std::error_code ec;
    const auto first = open(ec);
    ASSERT_TRUE(first) << ec.message();
    const identity held = of_descriptor(first->get());
    ASSERT_EQ(of_path(folder), held);
    ASSERT_EQ(c.change(folder.c_str()), 0);
    std::string aside;
    const auto second = open(ec, &aside);
    ASSERT_TRUE(second) << ec.message();
    EXPECT_NE(second, first);
    EXPECT_FALSE(of_descriptor(second->get()) == held);
    EXPECT_TRUE(fs::is_private_folder(second->get()));
    EXPECT_EQ(of_descriptor(second->get()), of_path(folder));
    ASSERT_EQ(moved_aside().size(), 1u);
    EXPECT_EQ(aside, moved_aside().front());
    EXPECT_EQ(of_path(root.drive_c("ProgramData") / moved_aside().front()), held);
  }
}

// A later call judges the held folder by one look at its name, never a walk from the drive: seen
// in a traced child, the calls between its two marks (the process's parent asked) are at most the
// path's own look-up, that look and the process's user asked, and nothing is opened.
TEST_F(DataFolderLaterCall, ALaterCallLooksAtTheNameOnceAndOpensNothing) {
  std::vector<long> later;
  int marks = 0;
  const int code = qorv::fs_test::run_traced(
      [&] {
        std::error_code ec;
        const auto first = open(ec);
        ::getppid();
        const auto again = open(ec);
        ::getppid();
        return first && again == first ? 0 : 1;
      },
      [&](const qorv::fs_test::traced_call& call) {
        if (call.nr == SYS_getppid) ++marks;
        else if (marks == 1) later.push_back(call.nr);
      });
  if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
  ASSERT_EQ(code, 0);
  EXPECT_LE(later.size(), 3u) << ::testing::PrintToString(later);
  for (const long nr : later) EXPECT_TRUE(nr != SYS_openat && nr != SYS_open && nr != SYS_openat2) << nr;
}

// The first call makes the folders missing on the way to the data folder, and the data folder
// itself, 0755 whatever the umask: none is another user's to change, even under umask 0.
TEST_F(DataFolderLaterCall, FoldersMadeOnTheWayHaveTheirBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{0002}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    const std::string name = "Deep" + std::to_string(mask);
    const mode_t old = ::umask(mask);
    std::error_code ec;
    const auto opened = fs::open_data_folder(fs::path("C:\\ProgramData\\" + name + "\\Inner\\Product"), ec);
    ::umask(old);
    ASSERT_TRUE(opened) << ec.message();
    for (const std::string& made : {name, name + "/Inner", name + "/Inner/Product"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(root.drive_c("ProgramData/" + made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
    }
  }
}

}  // namespace
