// Whether a file may be run or imported from an elevated process: owner and write bits of the
// file and of its folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "winapi/file_trust.h"

namespace {

struct TrustCase {
  const char* name;
  // Modes are octal permission bits; a write bit for group (020) or others (002), on either file
  // or folder, is what turns the expected answer to false.
  mode_t file_mode;
  mode_t folder_mode;
  bool trusted;
};

// Each refused row differs from the first in one mode only, so a failure points at the single
// check that broke. The folder rows matter because whoever can write a folder can replace a file
// in it, whatever the file's own bits say.
const TrustCase kCases[] = {
    {"owner only", 0755, 0755, true},
    {"read-only", 0500, 0500, true},
    {"group-writable file", 0775, 0755, false},
    {"world-writable file", 0757, 0755, false},
    {"group-writable folder", 0755, 0775, false},
    {"world-writable folder", 0755, 0777, false},
};

TEST(FileTrustTest, OwnerAndWriteBitsOfFileAndFolder) {
  qorv::test::TempMachineRoot root;
  for (const TrustCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto folder = root.drive_c("Payload");
    std::filesystem::create_directories(folder);
    std::filesystem::remove(folder / "tool.exe");  // a fresh file: the last case may have left it read-only
    qorv::test::write_file((folder / "tool.exe").string(), "#!/bin/sh\n");
    ASSERT_EQ(::chmod((folder / "tool.exe").c_str(), c.file_mode), 0);
    // The folder is closed last, since the 0500 case would stop an ordinary user from creating the
    // file in it; the loop's end opens it again for the next case.
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    std::string why;
    EXPECT_EQ(qorv::winapi::writable_only_by_root_or_self(L"C:\\Payload\\tool.exe", &why), c.trusted) << why;
    // The reason is filled in exactly when the answer is no.
    EXPECT_EQ(why.empty(), c.trusted);
    ::chmod(folder.c_str(), 0755);
  }
}

TEST(FileTrustTest, MissingFileOrEmptyPathIsNotTrusted) {
  qorv::test::TempMachineRoot root;
  // Neither the folder nor the file exists here, and the reason argument is left out.
  EXPECT_FALSE(qorv::winapi::writable_only_by_root_or_self(L"C:\\nothing\\here.exe"));
  EXPECT_FALSE(qorv::winapi::writable_only_by_root_or_self(L""));
}

TEST(FileTrustTest, LinkIsJudgedAtItsTarget) {
  qorv::test::TempMachineRoot root;
  const auto open_folder = root.drive_c("Open");
  const auto safe_folder = root.drive_c("Safe");
  qorv::test::create_folders(open_folder);
  qorv::test::create_folders(safe_folder);
  ::chmod(open_folder.c_str(), 0777);
  qorv::test::write_file((open_folder / "real.exe").string(), "x");
  ::chmod((open_folder / "real.exe").c_str(), 0755);
  // The link sits in a folder with no loose write bits, so a check of the link's own folder alone
  // would wrongly accept it.
  std::filesystem::create_symlink(open_folder / "real.exe", safe_folder / "link.exe");
  EXPECT_FALSE(qorv::winapi::writable_only_by_root_or_self(L"C:\\Safe\\link.exe"));
  ::chmod(open_folder.c_str(), 0755);
  // Nothing but the mode of the target's folder changed since the refusal above.
  EXPECT_TRUE(qorv::winapi::writable_only_by_root_or_self(L"C:\\Safe\\link.exe"));
}

}  // namespace
