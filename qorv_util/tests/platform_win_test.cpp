/*
 * Checks the platform helpers against independent sources: fixed byte sequences for text
 * conversion, the nproc and date commands for machine facts, and stat for file modes. Tests that
 * use drive paths first build a temporary machine root, which maps a path such as C:\ro.txt to a
 * real file that the test can inspect directly. The timestamp tests bracket or wait for the real
 * clock, so they compare by order instead of equality.
 */
#include "qorv_util/platform_win.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::util {
namespace {

// Feeds a chosen path to the directory lookup, so folders can be tested where no program is
// running.
class FixedPath : public process::IExecutablePathProvider {
 public:
  explicit FixedPath(std::wstring path) : path_(std::move(path)) {}
  std::wstring executable_path() const override { return path_; }

 private:
  std::wstring path_;
};

TEST(PlatformWinTest, TextConversion) {
  EXPECT_EQ(platform::to_utf8(std::wstring()), "");
  EXPECT_EQ(platform::to_utf8(static_cast<const wchar_t*>(nullptr)), "");
  // The literal is split before "e" because a hex escape takes every hex digit that follows:
  // "\x9Fe" would be read as one escape.
  EXPECT_EQ(platform::to_utf8(L"gr\u00fc\u00dfe \U0001F600"), "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(platform::to_wstring("gr\xC3\xBC\xC3\x9F" "e"), L"gr\u00fc\u00dfe");
  // C3 opens a two-byte sequence and "(" cannot continue it. One bad byte empties the whole
  // result; the good part before it is not returned.
  EXPECT_EQ(platform::to_wstring("bad \xC3( byte"), L"");
  // D800 is half of a surrogate pair and has no UTF-8 form on its own.
  EXPECT_EQ(platform::to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
}

TEST(PlatformWinTest, ExecutableFolder) {
  qorv::test::TempMachineRoot root;  // the executable's drive form is found through the machine root
  // A drive root keeps its backslash, since "C:" alone would mean the drive's current folder.
  // Deeper folders come without one.
  EXPECT_EQ(process::get_executable_directory(FixedPath(L"C:\\tool.exe")), "C:\\");
  EXPECT_EQ(process::get_executable_directory(FixedPath(L"C:\\Program Files\\x\\tool.exe")), "C:\\Program Files\\x");
  EXPECT_EQ(process::get_executable_directory(FixedPath(L"")), "");
  const std::string self = process::get_executable_path();
  EXPECT_NE(self.find("util_tests"), std::string::npos) << self;
  EXPECT_EQ(process::get_executable_directory(process::WinExecutablePathProvider()) + "\\util_tests", self);
}

TEST(PlatformWinTest, ProcessAndMachine) {
  EXPECT_EQ(platform::get_current_process_id(), static_cast<std::uint32_t>(::getpid()));
  // The --all option counts installed processors, not just those this process may run on.
  const auto nproc = qorv::test::run_command({"nproc", "--all"});
  EXPECT_EQ(std::to_string(platform::processor_count()) + "\n", nproc.out);
}

TEST(PlatformWinTest, UtcTimestampMatchesTheClock) {
  const auto before = qorv::test::run_command({"date", "-u", "+%Y%m%dT%H%M%S"}).out;
  const std::string stamp = platform::utc_timestamp();
  const auto after = qorv::test::run_command({"date", "-u", "+%Y%m%dT%H%M%S"}).out;
  ASSERT_TRUE(std::regex_match(stamp, std::regex("\\d{8}T\\d{6}"))) << stamp;
  // Fixed-width fields from year to second make string order equal time order. The newline matches
  // the one date prints.
  EXPECT_GE(stamp + "\n", before);
  EXPECT_LE(stamp + "\n", after);
}

// Just after a second begins on the clock other programs read, the stamp names that second, not the
// one before (a clock a tick behind would). Load can only delay the stamp past the edge, never fail it.
TEST(PlatformWinTest, UtcTimestampTurnsWithTheClockOthersRead) {
  const auto text_of = [](std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%S", &utc);
    return std::string(text);
  };
  for (int edge = 0; edge < 3; ++edge) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Sleep to a few milliseconds before the next second, then watch for it.
    timespec wake{now.tv_sec, 995'000'000};
    ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr);
    const std::time_t next = now.tv_sec + 1;
    // From 12.300 the sleep ends near 12.995 and this loop spins until 13.000. Starting at 12.997,
    // the absolute wake time has already passed, so the sleep returns at once.
    do {
      ::clock_gettime(CLOCK_REALTIME, &now);
    } while (now.tv_sec < next);
    const std::string stamp = platform::utc_timestamp();
    // The bound is the time the loop last read, so a late wake-up raises the expected text along
    // with the stamp.
    EXPECT_GE(stamp, text_of(now.tv_sec)) << "at edge " << edge;
  }
}

TEST(PlatformWinTest, MakeWritable) {
  qorv::test::TempMachineRoot root;
  const auto file = root.drive_c("ro.txt");
  qorv::test::write_file(file.string(), "x");
  ::chmod(file.c_str(), 0444);
  EXPECT_EQ(platform::make_writable("C:\\ro.txt", 0x80), 0);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(platform::make_writable("C:\\ro.txt", 0x100), 0);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The second mode takes write permission away from owner, group and others alike.
  EXPECT_EQ(info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  EXPECT_EQ(platform::make_writable("C:\\missing.txt", 0x80), 2);
}

// A link at the path or on its way never carries the mode change to a read-only file outside.
TEST(PlatformWinTest, MakeWritableFollowsNoLink) {
  qorv::test::TempMachineRoot root;
  const auto outside = root.path() / "outside";
  std::filesystem::create_directories(outside);
  qorv::test::write_file((outside / "ro.txt").string(), "x");
  ::chmod((outside / "ro.txt").c_str(), 0444);
  std::filesystem::create_directories(root.drive_c("Users"));
  std::filesystem::create_symlink(outside / "ro.txt", root.drive_c("Users/link.txt"));
  std::filesystem::create_symlink(outside, root.drive_c("Users/folder"));
  // The first path is itself a link; the second reaches the file through a linked folder.
  for (const char* path : {"C:\\Users\\link.txt", "C:\\Users\\folder\\ro.txt"}) {
    SCOPED_TRACE(path);
    // The result is not tested here; what counts is the mode of the file outside.
    platform::make_writable(path, 0x80);
    struct stat info {};
    ASSERT_EQ(::stat((outside / "ro.txt").c_str(), &info), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0444u);
  }
}

}  // namespace
}  // namespace qorv::util
