#include "qorv_util/secured_temp_folder.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <regex>
#include <string>

#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"
#include "utils/string/string_utils.h"

namespace {
// How many of this thread's next reads of the random source give zeros: a name another privileged
// process could have known ahead. Every other read is the kernel's.
thread_local int predictable_reads = 0;
}  // namespace

// This test program's random source (the file layer's names come from it).
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (predictable_reads > 0) {
    --predictable_reads;
    std::memset(buffer, 0, length);
    return static_cast<ssize_t>(length);
  }
  return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

namespace sfs = std::filesystem;
using qorv::util::platform::win_security::CreateRandomSecuredTempDir;

// Points the temporary folder somewhere of the test's own for the life of the object.
class TempFolderVariable {
 public:
  explicit TempFolderVariable(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old, had_ = true;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TempFolderVariable() {
    if (had_) ::setenv("TMPDIR", previous_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::string previous_;
  bool had_ = false;
};

// The folder's DACL as SDDL, empty when it cannot be read.
std::wstring folder_dacl(const std::wstring& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != 0)
    return {};
  LPWSTR sddl = nullptr;
  std::wstring text;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl,
                                                           nullptr))
    text = sddl;
  LocalFree(sddl);
  LocalFree(sd);
  return text;
}

TEST(SecuredTempDir, NewEmptyFolderWithTheAccessList) {
  qorv::test::TempMachineRoot root;
  const sfs::path temp = root.path() / "tmp";
  sfs::create_directories(temp);
  TempFolderVariable variable(temp.string());
  auto dir = CreateRandomSecuredTempDir();
  ASSERT_TRUE(dir.has_value());
  const std::string text = utils::string::to_utf8(*dir);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(Z:\\.*\\tmp\\[0-9a-f]{4}(-[0-9a-f]{4}){4})"))) << text;
  const sfs::path linux_dir = temp / sfs::path(text).filename().string().substr(text.rfind('\\') + 1);
  ASSERT_TRUE(sfs::is_directory(linux_dir));
  EXPECT_TRUE(sfs::is_empty(linux_dir));
  struct stat st {};
  ::stat(linux_dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(folder_dacl(*dir), L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GXGR;;;WD)");
}

// A system temporary folder that is not there is made, and the secured folder handed out inside it.
TEST(SecuredTempDir, MissingTemporaryFolderIsMadeFirst) {
  qorv::test::TempMachineRoot root;
  const sfs::path temp = root.path() / "missing" / "tmp";
  TempFolderVariable variable(temp.string());
  auto dir = CreateRandomSecuredTempDir();
  ASSERT_TRUE(dir.has_value());
  const std::string text = utils::string::to_utf8(*dir);
  const sfs::path linux_dir = temp / text.substr(text.rfind('\\') + 1);
  EXPECT_TRUE(sfs::is_directory(linux_dir)) << text;
  EXPECT_TRUE(sfs::is_empty(linux_dir)) << text;
  EXPECT_EQ(folder_dacl(*dir), L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GXGR;;;WD)");
}

TEST(SecuredTempDir, NothingWhenNoFolderCanBeMade) {
  qorv::test::TempMachineRoot root;
  // A temporary folder so deep that no folder fits below it: every try fails, no path is handed out.
  sfs::path deep = root.path();
  while (deep.string().size() < 4070) deep /= std::string(std::min<size_t>(200, 4070 - deep.string().size()), 'd');
  sfs::create_directories(deep);
  TempFolderVariable variable(deep.string());
  qorv::test::LogCapture log;
  EXPECT_FALSE(CreateRandomSecuredTempDir().has_value());
  size_t retries = 0;
  for (const auto& line : log.lines()) retries += line.find("(Will retry)") != std::string::npos;
  EXPECT_EQ(retries, 10u);
}

// A private folder already at the random name (put there by another privileged process that knew
// the name ahead) was not made here: it is never handed out, nor secured, however empty and private
// it is; the next try's name is used.
TEST(SecuredTempDir, APrivateFolderAlreadyAtTheNameIsNotHandedOut) {
  qorv::test::TempMachineRoot root;
  const sfs::path temp = root.path() / "tmp";
  sfs::create_directories(temp);
  TempFolderVariable variable(temp.string());
  const sfs::path planted = temp / "0000-0000-0000-0000-0000";
  ASSERT_TRUE(sfs::create_directory(planted));
  ASSERT_EQ(::chmod(planted.c_str(), 0700), 0);
  qorv::test::LogCapture log;
  predictable_reads = 1;  // the first try's name
  const auto dir = CreateRandomSecuredTempDir();
  EXPECT_EQ(predictable_reads, 0) << "the name no longer comes from the random source";
  ASSERT_TRUE(dir.has_value());
  const std::string text = utils::string::to_utf8(*dir);
  EXPECT_EQ(text.find(planted.filename().string()), std::string::npos) << text;
  EXPECT_EQ(folder_dacl(*dir), L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GXGR;;;WD)");
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the planted folder was secured";
  size_t retries = 0;
  for (const auto& line : log.lines()) retries += line.find("(Will retry)") != std::string::npos;
  EXPECT_EQ(retries, 1u);
}

}  // namespace
