#include "qorv_util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_support/command.h"
#include "test_support/file_events.h"
#include "test_support/temp_machine_root.h"

namespace qorv::util {
namespace {

namespace stdfs = std::filesystem;

class FileFunctionsTest : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root_;
};

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// A file that reads longer than its size said (a file of /proc: size 0, its text made as it is
// read) is refused past the bound (223), never answered as its first bytes; within the bound it is
// read whole.
TEST_F(FileFunctionsTest, AFileReadingPastTheBoundIsRefusedWhateverItsSizeSaid) {
  const std::string status = "/proc/" + std::to_string(::getpid()) + "/status";
  for (const std::uint64_t limit : {std::uint64_t{64}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(limit);
    bool present = false;
    std::error_code ec;
    const std::string text = read_regular_file(status, limit, present, ec);
    EXPECT_TRUE(present);
    if (limit == 64) {
      EXPECT_EQ(ec.value(), 223) << ec.message();
      EXPECT_TRUE(text.empty());
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(text.rfind("Name:", 0), 0u) << text.substr(0, 40);
    }
  }
}

// A regular file is judged and read through one open, so its size and its bytes are of one file:
// exactly the bound is read whole, one byte past it is refused (223) by its size, unread.
TEST_F(FileFunctionsTest, ARegularFileIsJudgedAndReadThroughOneOpen) {
  constexpr std::uint64_t kLimit = 16;
  const stdfs::path file = root_.drive_c("data/f.json");
  for (const std::uint64_t size : {kLimit - 1, kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    qorv::test::write_file(file.string(), std::string(size, 'x'));
    qorv::test::file_events events(file);
    bool present = false;
    std::error_code ec;
    const std::string text = read_regular_file("C:\\data\\f.json", kLimit, present, ec);
    EXPECT_TRUE(present);
    EXPECT_EQ(ec.value(), size <= kLimit ? 0 : 223) << ec.message();
    EXPECT_EQ(text, size <= kLimit ? std::string(size, 'x') : "");
    const auto seen = events.take();
    EXPECT_EQ(seen.opened, 1);
    EXPECT_EQ(seen.read > 0, size <= kLimit) << "a file past the bound is not read";
  }
}

TEST_F(FileFunctionsTest, ListDirectoryByExtension) {
  qorv::test::write_file(root_.drive_c("lib/a.dll").string(), "a");
  qorv::test::write_file(root_.drive_c("lib/b.txt").string(), "b");
  qorv::test::write_file(root_.drive_c("lib/x.dll/c.dll").string(), "c");
  EXPECT_EQ(Sorted(list_directory("C:\\lib", ".dll")),
            (std::vector<std::string>{"C:\\lib\\a.dll", "C:\\lib\\x.dll", "C:\\lib\\x.dll\\c.dll"}));
  EXPECT_TRUE(list_directory("C:\\lib", "DLL").empty());
  EXPECT_EQ(list_directory("C:\\lib", "").size(), 4u);
  EXPECT_EQ(list_directory("C:/lib/b.txt", ""), std::vector<std::string>{"C:/lib/b.txt"});
  EXPECT_TRUE(list_directory("C:\\lib\\b.txt", ".dll").empty());
  EXPECT_TRUE(list_directory("C:\\nothing", ".dll").empty());
}

TEST_F(FileFunctionsTest, ReadWritableAndSpace) {
  qorv::test::write_file(root_.drive_c("f.bin").string(), std::string("a\0b", 3));
  EXPECT_EQ(read_file("C:\\f.bin"), std::string("a\0b", 3));
  EXPECT_EQ(read_file("C:\\missing.bin"), "");
  EXPECT_TRUE(file::is_writable("C:\\f.bin"));
  ::chmod(root_.drive_c("f.bin").c_str(), 0444);
  EXPECT_FALSE(file::is_writable("C:\\f.bin"));
  EXPECT_GT(available_space("C:\\"), 0u);
}

}  // namespace
}  // namespace qorv::util
