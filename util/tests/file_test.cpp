/*
 * Runs the string-based file functions on Windows paths, while the files themselves are created
 * through the Linux paths of a temporary machine root.
 */
#include "util/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::util {
namespace {

namespace stdfs = std::filesystem;

class FileFunctionsTest : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root_;
};

// Directory iteration promises no order, so listings are sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

TEST_F(FileFunctionsTest, ListDirectoryByExtension) {
  qorv::test::write_file(root_.drive_c("lib/a.dll").string(), "a");
  qorv::test::write_file(root_.drive_c("lib/b.txt").string(), "b");
  // The folder is named x.dll on purpose: the filter looks at names only, so the folder is
  // expected next to the file inside it.
  qorv::test::write_file(root_.drive_c("lib/x.dll/c.dll").string(), "c");
  EXPECT_EQ(Sorted(list_directory("C:\\lib", ".dll")),
            (std::vector<std::string>{"C:\\lib\\a.dll", "C:\\lib\\x.dll", "C:\\lib\\x.dll\\c.dll"}));
  // The extension needs its leading dot.
  EXPECT_TRUE(list_directory("C:\\lib", "DLL").empty());
  // Two files, the folder and the file in it make four.
  EXPECT_EQ(list_directory("C:\\lib", "").size(), 4u);
  // A path to a single file comes back exactly as given, forward slashes included.
  EXPECT_EQ(list_directory("C:/lib/b.txt", ""), std::vector<std::string>{"C:/lib/b.txt"});
  EXPECT_TRUE(list_directory("C:\\lib\\b.txt", ".dll").empty());
  EXPECT_TRUE(list_directory("C:\\nothing", ".dll").empty());
}

TEST_F(FileFunctionsTest, ReadWritableAndSpace) {
  // The explicit length keeps the zero byte, which a plain literal would end at.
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
