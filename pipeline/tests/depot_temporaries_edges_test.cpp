// The depot temporaries' rules at their edges: a left-over is a regular file nobody wrote for an
// hour (both sides of the hour), and what the folder makes has exactly its bits under the
// narrowest umasks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "filesystem/data_folder.h"
#include "filesystem/open_files.h"
#include "pipeline/depot_temporaries.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::pipeline {
namespace {

namespace fs = std::filesystem;

class DepotTemporariesEdges : public ::testing::Test {
 protected:
  std::shared_ptr<const depot_temporaries> open() {
    std::error_code ec;
    auto temporaries =
        depot_temporaries::open(qorv::filesystem::open_data_folder(data.string(), ec), data.string(), ec);
    EXPECT_TRUE(temporaries) << ec.message();
    return temporaries;
  }
  std::string make(const depot_temporaries& temporaries) {
    std::error_code ec;
    std::string name;
    EXPECT_TRUE(temporaries.create(name, ec)) << ec.message();
    return name;
  }
  void age(const std::string& name, std::chrono::minutes by) {
    const fs::path p = folder / name;
    struct timespec times[2] = {};
    const auto when = std::chrono::system_clock::now() - by;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  qorv::test::TempDir dir;
  fs::path data = dir.path() / "ProgramData" / "Product";
  fs::path folder = data / depot_temporaries::folder_name;
};

// A download paused within its stall limit (59 minutes without a write) is kept; one a minute past
// the hour is a left-over and goes. A link or a folder, however old, is not the folder's file and
// stays, and nothing a link leads to is touched.
TEST_F(DepotTemporariesEdges, ALeftOverIsARegularFileUnwrittenForAnHourBothSidesOfIt) {
  std::string paused, stale, recent;
  {
    const auto first = open();
    ASSERT_TRUE(first);
    paused = make(*first);
    stale = make(*first);
    recent = make(*first);
  }
  qorv::test::write_file((dir.path() / "outside").string(), "outside");
  fs::create_symlink(dir.path() / "outside", folder / "link");
  fs::create_directory(folder / "a folder");
  age(paused, std::chrono::minutes(59));
  age(stale, std::chrono::minutes(61));
  age(recent, std::chrono::minutes(2));
  age("link", std::chrono::minutes(120));
  age("a folder", std::chrono::minutes(120));
  const auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(folder / paused));
  EXPECT_TRUE(fs::exists(folder / recent));
  EXPECT_FALSE(fs::exists(folder / stale));
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
  EXPECT_EQ(qorv::test::read_file((dir.path() / "outside").string()), "outside");
  EXPECT_TRUE(fs::is_directory(folder / "a folder"));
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
