#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/filesystem.h"
#include "fs_test_support.h"
#include "test_support/command.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;
using qorv::fs_test::slurp;
using qorv::fs_test::snapshot;
using qorv::test::run_command;

class Tree : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root;
  stdfs::path c(const std::string& rel = {}) const { return root.drive_c(rel); }

  // A tree with files of several modes, nested and empty folders, a read-only folder, a name
  // outside ASCII, and links pointing inside the tree, outside it, and nowhere. Targets outside
  // the tree live in drive_c/outside.
  void build_tree(const stdfs::path& t) {
    using P = stdfs::perms;
    put(c("outside/kept.txt"), "outside file");
    put(c("outside/dir/deep.txt"), "outside deep");
    put(t / "plain.txt", "plain", P::owner_read | P::owner_write | P::group_read | P::others_read);
    put(t / "script.sh", "#!/bin/sh\n", P::owner_all | P::group_read | P::group_exec);
    put(t / "readonly.txt", "ro", P::owner_read | P::group_read);
    put(t / "sub/nested/deep.bin", std::string("\0\1\2", 3));
    put(t / "sub/Gr\xC3\xBC\xC3\x9F" "e.txt", "utf8 name");
    stdfs::create_directories(t / "empty");
    put(t / "private/secret", "s", P::owner_read | P::owner_write);
    stdfs::permissions(t / "private", P::owner_all);
    put(t / "ro_folder/inside.txt", "i");
    stdfs::permissions(t / "ro_folder", P::owner_read | P::owner_exec | P::group_read | P::group_exec);
    stdfs::create_symlink("plain.txt", t / "link_to_file");
    stdfs::create_symlink("../sub", t / "empty/link_to_folder_rel");
    stdfs::create_directory_symlink(t / "sub", t / "link_to_folder_abs");
    stdfs::create_symlink(c("outside/kept.txt"), t / "link_outside_file");
    stdfs::create_directory_symlink(c("outside/dir"), t / "sub/link_outside_folder");
    stdfs::create_symlink("nowhere/at/all", t / "broken");
  }

  static std::string listing(const stdfs::path& dir) {
    return run_command({"find", dir.string(), "-printf", "%P %y %m %l\n"}).out;
  }

  static std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(Tree, CopyDirectoryMatchesCpArchive) {
  if (!qorv::test::have_program("cp") || !qorv::test::have_program("diff") || !qorv::test::have_program("find")) {
    GTEST_SKIP() << "cp, diff or find missing";
  }
  build_tree(c("src"));
  ASSERT_EQ(run_command({"cp", "-a", c("src").string(), c("reference").string()}).exit_code, 0);

  const std::error_code ec = fs::copy_directory("C:\\src", "C:\\copy", true);
  ASSERT_FALSE(ec) << ec.value();

  const auto diff = run_command({"diff", "-r", "--no-dereference", c("reference").string(), c("copy").string()});
  EXPECT_EQ(diff.exit_code, 0) << diff.out;
  // Types, modes and link targets of every item.
  EXPECT_EQ(sorted_lines(listing(c("copy"))), sorted_lines(listing(c("reference"))));
  EXPECT_EQ(slurp(c("outside/kept.txt")), "outside file");
}

TEST_F(Tree, CopyDirectoryWithoutLinksFollowsFolderLinksAndDropsFileLinks) {
  put(c("src/file.txt"), "f");
  put(c("target/in.txt"), "in");
  stdfs::create_symlink(c("src/file.txt"), c("src/file_link"));
  stdfs::create_directory_symlink(c("target"), c("src/folder_link"));
  ASSERT_FALSE(fs::copy_directory("C:\\src", "C:\\dst", false));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(c("dst/file_link"))));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(c("dst/folder_link"))));
  EXPECT_EQ(slurp(c("dst/folder_link/in.txt")), "in");
}

TEST_F(Tree, CopyDirectoryStopsAtAnExistingFile) {
  put(c("src/a.txt"), "new");
  put(c("dst/a.txt"), "old");
  EXPECT_EQ(fs::copy_directory("C:\\src", "C:\\dst", true).value(), 80);
  EXPECT_EQ(slurp(c("dst/a.txt")), "old");
}

TEST_F(Tree, CopyDirectoryKeepsReadOnly) {
  put(c("src/ro.txt"), "x", stdfs::perms::owner_read);
  ASSERT_FALSE(fs::copy_directory("C:\\src\\ro.txt", "C:\\ro_copy.txt", true));
  EXPECT_EQ(stdfs::status(c("ro_copy.txt")).permissions(), stdfs::perms::owner_read);
}

TEST_F(Tree, RemoveAllCountsLikeFindAndNeverLeavesTheTree) {
  build_tree(c("victim"));
  const auto outside_before = snapshot(c("outside"));
  const auto find = run_command({"find", c("victim").string()});
  ASSERT_EQ(find.exit_code, 0);
  const auto expected = static_cast<std::uintmax_t>(std::count(find.out.begin(), find.out.end(), '\n'));

  EXPECT_EQ(fs::remove_all("C:\\victim"), expected);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(c("victim"))));
  EXPECT_EQ(snapshot(c("outside")), outside_before);
}

// Every routine that removes a tree (the path forms, an opened folder's member, a fresh folder
// over a tree) removes each listed entry by the type its listing gave: one unlinkat a file and no
// look at any entry of its own. A folder swapped for a link to a folder outside after it was
// listed is removed as the link, never followed.
TEST_F(Tree, EveryTreeRemovalGoesByTheListingAndNeverFollowsAFolderSwappedForALink) {
  using remover = std::function<bool()>;
  const auto at_root = [this](const std::function<bool(const fs::folder_handle&)>& act) {
    std::error_code ec;
    const fs::folder_handle drive = fs::open_folder_no_follow(fs::path("C:\\"), ec);
    return drive && act(drive);
  };
  const std::vector<std::pair<const char*, remover>> removers = {
      {"remove_all", [] {
         std::error_code ec;
         fs::remove_all(fs::path("C:\\victim"), ec);
         return !ec;
       }},
      {"remove_all_no_follow", [] {
         std::error_code ec;
         fs::remove_all_no_follow(fs::path("C:\\victim"), ec);
         return !ec;
       }},
      {"folder_handle::remove_all", [&] {
         return at_root([](const fs::folder_handle& drive) {
           std::error_code ec;
           drive.remove_all("victim", ec);
           return !ec;
         });
       }},
      {"make_fresh_folder_at", [&] {
         return at_root([](const fs::folder_handle& drive) {
           std::error_code ec;
           return static_cast<bool>(fs::make_fresh_folder_at(drive.get(), "victim", fs::perms(0755), ec));
         });
       }},
  };
  constexpr int kFiles = 20;
  for (const auto& [what, remove] : removers) {
    for (const bool swap : {false, true}) {
      SCOPED_TRACE(std::string(what) + (swap ? ", a folder swapped for a link" : ""));
      stdfs::remove_all(c("victim"));
      stdfs::remove_all(c("moved"));
      put(c("outside/dir/deep.txt"), "outside deep");
      std::set<std::string> entries = {"sub"};
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        put(c("victim/" + name), "x");
        put(c("victim/sub/" + name), "x");
        entries.insert(name);
      }
      const auto outside_before = snapshot(c("outside"));
      int looks = 0;
      int unlinks = 0;
      bool swapped = false;
      const int code = qorv::fs_test::run_traced(
          [&] { return remove() ? 0 : 1; },
          [&](const qorv::fs_test::traced_call& call) {
            if (call.nr == SYS_newfstatat || call.nr == SYS_statx) {
              if (entries.count(call.text(1)) != 0) ++looks;
            } else if (call.nr == SYS_unlinkat) {
              ++unlinks;
            } else if (swap && !swapped && call.nr == SYS_openat && call.text(1) == "sub") {
              // Listed as a folder; a link takes its place before it is opened (in the folder the
              // child has open, which a fresh folder has moved to another name).
              swapped = true;
              const stdfs::path parent = stdfs::read_symlink(
                  "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(static_cast<int>(call.args[0])));
              stdfs::rename(parent / "sub", c("moved"));
              stdfs::create_directory_symlink(c("outside/dir"), parent / "sub");
            }
          });
      if (code == -1) GTEST_SKIP() << "this machine refuses to trace a child process";
      EXPECT_EQ(code, 0);
      EXPECT_EQ(swapped, swap);
      EXPECT_EQ(looks, 0);
      // Each file, the folder and its files (or the link in its place), the tree itself.
      EXPECT_EQ(unlinks, swap ? kFiles + 2 : 2 * kFiles + 2);
      EXPECT_EQ(snapshot(c("outside")), outside_before);
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(c("victim/sub"))));
      EXPECT_EQ(stdfs::exists(c("moved/f0")), swap);  // what was moved away is not followed either
      EXPECT_EQ(stdfs::exists(stdfs::symlink_status(c("victim"))), std::string(what) == "make_fresh_folder_at");
    }
  }
}

TEST_F(Tree, RemoveAllOfALinkRemovesOnlyTheLink) {
  put(c("target/file.txt"), "t");
  stdfs::create_directory_symlink(c("target"), c("link"));
  EXPECT_EQ(fs::remove_all("C:\\link"), 1u);
  EXPECT_EQ(slurp(c("target/file.txt")), "t");
}

TEST_F(Tree, RemoveAllCounts) {
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(fs::remove_all("C:\\missing", ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs::remove_all("C:\\no\\such\\folder"), 0u);
  put(c("single"), "x");
  EXPECT_EQ(fs::remove_all("C:\\single"), 1u);
  put(c("folder/one"), "1");
  put(c("folder/two"), "2");
  stdfs::create_directories(c("folder/empty"));
  EXPECT_EQ(fs::remove_all("C:\\folder", ec), 4u);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(stdfs::exists(c("folder")));
}

// One open descriptor per level: a tree deeper than half the descriptor limit is removed.
TEST_F(Tree, RemoveAllOfADeepTree) {
  stdfs::path deep = c("deep");
  for (int i = 0; i < 700; ++i) deep /= "d";
  stdfs::create_directories(deep);
  put(deep / "leaf", "x");
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::error_code ec;
  const std::uintmax_t removed = fs::remove_all("C:\\deep", ec);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(ec) << ec.value();
  EXPECT_EQ(removed, 702u);
  EXPECT_FALSE(stdfs::exists(c("deep")));
}

// A folder without write permission is the platform's read-only attribute: it is removed too.
TEST_F(Tree, RemoveAllRemovesReadOnlyItemsAsTheirOwner) {
  put(c("ro/inner/file"), "x", stdfs::perms::owner_read);
  stdfs::permissions(c("ro/inner"), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  stdfs::permissions(c("ro"), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  qorv::fs_test::open_for_others(c("ro"));
  const auto remove_tree = [] {
    std::error_code ec;
    return fs::remove_all("C:\\ro", ec) == 3 && !ec ? 0 : 1;
  };
  int rc = -1;
  if (::geteuid() == 0) {
    // Owned by someone who is not root: hand the tree to nobody and remove it as nobody.
    for (const char* rel : {"ro", "ro/inner", "ro/inner/file"}) ASSERT_EQ(::lchown(c(rel).c_str(), 65534, 65534), 0);
    stdfs::permissions(c(), stdfs::perms::all);  // nobody may remove "ro" from drive_c
    rc = qorv::fs_test::run_unprivileged(remove_tree);
    if (rc < 0) GTEST_SKIP() << "cannot drop rights";
  } else {
    EXPECT_NE(::access(c("ro").c_str(), W_OK), 0);  // the tree is ours, and closed to us
    rc = remove_tree();
  }
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(stdfs::exists(c("ro")));
}

TEST_F(Tree, DirectoryIterators) {
  put(c("d/a"), "a");
  put(c("d/sub/b"), "b");
  stdfs::create_directory_symlink(c("d/sub"), c("d/loop"));
  std::set<std::string> flat;
  for (fs::directory_iterator it("C:\\d"), end; it != end; ++it) flat.insert((*it).path().string());
  EXPECT_EQ(flat, (std::set<std::string>{"C:\\d\\a", "C:\\d\\sub", "C:\\d\\loop"}));

  std::set<std::string> deep;
  for (fs::recursive_directory_iterator it("C:\\d"), end; it != end; ++it) deep.insert((*it).path().string());
  EXPECT_EQ(deep, (std::set<std::string>{"C:\\d\\a", "C:\\d\\sub", "C:\\d\\sub\\b", "C:\\d\\loop"}));

  // Copies share the enumeration.
  fs::directory_iterator first("C:\\d");
  const std::string at_start = (*first).path().string();
  fs::directory_iterator second = first;
  ++second;
  EXPECT_NE((*second).path().string(), at_start);
  EXPECT_EQ((*first).path().string(), (*second).path().string());
  EXPECT_FALSE(first != second);

  std::error_code ec;
  fs::directory_iterator missing("C:\\nothing", ec);
  EXPECT_EQ(ec.value(), 3);
  EXPECT_FALSE(missing != fs::directory_iterator());
  EXPECT_THROW(fs::directory_iterator("C:\\nothing"), fs::filesystem_error);
  EXPECT_THROW(fs::recursive_directory_iterator("C:\\nothing"), fs::filesystem_error);
}

// Linux lets a file name hold bytes that are no UTF-8 (an archive from elsewhere, another
// program's files); such an entry must never list as its own folder.
TEST_F(Tree, NamesThatAreNoUtf8NeverListAsTheirFolder) {
  put(c("odd/plain.txt"), "p");
  put(c("odd/bad\xFF.txt"), "b");
  stdfs::create_directories(c("odd/dir\xFE/inner"));
  put(c("odd/dir\xFE/inner/f"), "f");

  std::set<std::string> flat;
  for (fs::directory_iterator it("C:\\odd"), end; it != end; ++it) flat.insert((*it).path().string());
  EXPECT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat.count("C:\\odd\\plain.txt"), 1u);
  for (const std::string& name : flat) EXPECT_GT(name.size(), std::string("C:\\odd\\").size()) << name;

  // The recursive walk may fail to enter the folder it cannot name, but never goes round.
  std::vector<std::string> deep;
  try {
    for (fs::recursive_directory_iterator it("C:\\odd"), end; it != end; ++it) {
      deep.push_back((*it).path().string());
      ASSERT_LT(deep.size(), 10u) << "the walk went round in a circle";
    }
  } catch (const stdfs::filesystem_error&) {
  }

  // A copy never copies a folder into itself: it ends, with every entry.
  EXPECT_FALSE(fs::copy_directory("C:\\odd", "C:\\odd_copy", true));
  EXPECT_EQ(slurp(c("odd_copy/plain.txt")), "p");
  EXPECT_EQ(std::distance(stdfs::recursive_directory_iterator(c("odd_copy")), stdfs::recursive_directory_iterator()), 5);

  // Removal goes by the real names and takes everything.
  EXPECT_EQ(fs::remove_all("C:\\odd"), 6u);
  EXPECT_FALSE(stdfs::exists(c("odd")));
}

// A byte that cannot stand in UTF-8 where it is (0x80 is a continuation byte, 0xFF none) lists as
// U+FFFD, however close it lies to plain ASCII.
TEST_F(Tree, BytesThatAreNoUtf8ListAsTheReplacementCharacter) {
  put(c("lone/x\x80"), "a");
  put(c("lone/x\xFF"), "b");
  std::vector<std::string> names;
  for (fs::directory_iterator it("C:\\lone"), end; it != end; ++it) names.push_back((*it).path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"x\xEF\xBF\xBD", "x\xEF\xBF\xBD"}));
}

}  // namespace

// A name the mapping cuts short (a NUL) leads back to a folder being walked; the walk lists it
// once and ends.
TEST_F(Tree, RecursiveWalkNeverEntersAFolderItIsWalking) {
  put(c("d/bin/f"), "f");
  const std::string cut("C:\\d\\\0s", 7);
  std::vector<std::string> seen;
  for (fs::recursive_directory_iterator it{fs::path(cut)}, end; it != end; ++it) {
    seen.push_back((*it).path().string());
    ASSERT_LT(seen.size(), 100u) << "the walk went round in a circle";
  }
  // Only bin: its name maps back onto the walked folder itself, so it is listed, not entered.
  EXPECT_EQ(seen.size(), 1u);
}
