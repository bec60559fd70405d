// The depot temporaries' rules at their edges: a left-over is a regular file nobody wrote for an
// hour (both sides of the hour), and what the folder makes has exactly its bits under the
// narrowest umasks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "depot_temporaries_fixture.h"
#include "filesystem/temporary_file.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "test_support/command.h"

namespace qorv::pipeline {
namespace {

namespace fs = std::filesystem;

class DepotTemporariesEdges : public test::depot_temporaries_fixture {};

// A download paused within its stall limit (59 minutes without a write) is kept; one a minute past
// the hour is a left-over and goes. Only the folder's own temporaries ("depot.<12 hex digits>", as
// it names every file) are left-overs: a link or a folder at such a name, however old, stays, and
// nothing a link leads to is touched; a file under any other name is not the folder's to remove.
TEST_F(DepotTemporariesEdges, ALeftOverIsARegularFileUnwrittenForAnHourBothSidesOfIt) {
  std::string paused, stale, recent;
  {
    const auto first = open();
    ASSERT_TRUE(first);
    paused = make(*first);
    stale = make(*first);
    recent = make(*first);
  }
  for (const auto& name : {paused, stale, recent}) EXPECT_TRUE(qorv::filesystem::is_temporary_name("depot", name)) << name;
  qorv::test::write_file(outside.string(), "outside");
  const std::string link = "depot.0123456789ab", a_folder = "depot.abcdef012345";
  // Another target, one that only begins with the folder's, one hex digit fewer or more, a suffix.
  const std::vector<std::string> others = {"notes.txt",         "cache.0123456789ab",  "depots.0123456789ab",
                                           "depot.0123456789a", "depot.0123456789abc", "depot.0123456789ab.part"};
  fs::create_symlink(outside, folder / link);
  fs::create_directory(folder / a_folder);
  for (const auto& other : others) qorv::test::write_file((folder / other).string(), "not a temporary");
  age(paused, std::chrono::minutes(59));
  age(stale, std::chrono::minutes(61));
  age(recent, std::chrono::minutes(2));
  for (const auto& old : {link, a_folder}) age(old, std::chrono::minutes(120));
  for (const auto& other : others) age(other, std::chrono::minutes(120));
  const auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(folder / paused));
  EXPECT_TRUE(fs::exists(folder / recent));
  EXPECT_FALSE(fs::exists(folder / stale));
  EXPECT_TRUE(fs::is_symlink(folder / link));
  EXPECT_EQ(qorv::test::read_file(outside.string()), "outside");
  EXPECT_TRUE(fs::is_directory(folder / a_folder));
  for (const auto& other : others) EXPECT_TRUE(fs::exists(folder / other)) << other;
}

// The folder is 0755 and each file 0644 whatever the umask takes away (the cache links a checked
// download in, and its capsules are readable by all).
TEST_F(DepotTemporariesEdges, FolderAndFilesHaveTheirBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir.path() / "ProgramData");
    const mode_t previous = ::umask(mask);
    const auto temporaries = open();
    const std::string name = temporaries ? make(*temporaries) : std::string();
    ::umask(previous);
    ASSERT_TRUE(temporaries);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

}  // namespace
}  // namespace qorv::pipeline
