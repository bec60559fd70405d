// The descriptors' store against a second Linux user: she can open none of its live files, so no
// lock of hers holds a descriptor write up, and she reads the descriptors from the copy root
// publishes after each change.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "second_user_locks.h"
#include "stored_descriptor.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"

namespace security_store_second_user {
// The row of the copy's listing of its descriptors at which that listing fails (as a read error
// would end it partway), counted from 1; 0 lets every listing through.
std::atomic<int> failing_listing_row{0};
std::atomic<int> listing_row{0};
}  // namespace security_store_second_user

// This test program's steps of a statement.
extern "C" int sqlite3_step(sqlite3_stmt* statement) {
  using Step = int (*)(sqlite3_stmt*);
  static const auto step = reinterpret_cast<Step>(::dlsym(RTLD_NEXT, "sqlite3_step"));
  const char* sql = sqlite3_sql(statement);
  if (security_store_second_user::failing_listing_row > 0 && sql != nullptr &&
      std::string_view(sql) == "SELECT path, sd FROM descriptors" &&
      ++security_store_second_user::listing_row == security_store_second_user::failing_listing_row)
    return SQLITE_IOERR;
  return step(statement);
}

namespace security_store_second_user {

using qorv::winapi::test::LockHolder;
using qorv::winapi::test::SecondUser;
using qorv::winapi::test::Signal;
using qorv::winapi::test::mode_of;
using qorv::winapi::test::stored_sddl;
namespace fs = std::filesystem;

const wchar_t* const kSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

bool make_secured_folder(const std::wstring& path) { return qorv::winapi::test::make_folder_with(path, kSddl); }

// While she holds every lock she can take on the store's files, root's descriptor writes all go
// through (each would otherwise wait its 60 s and fail), and she reads them from the newest copy.
TEST(SecurityStoreSecondUser, HoldingEveryLockSheCanTakeHoldsNoDescriptorWriteUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  fs::create_directories(root.drive_c("Data"));
  fs::permissions(root.drive_c(""), fs::perms(0755));
  fs::permissions(root.drive_c("Data"), fs::perms(0755));
  ASSERT_TRUE(make_secured_folder(L"C:\\Data\\First"));
  EXPECT_EQ(mode_of(root.path() / "security.db"), 0600u);
  EXPECT_EQ(mode_of(root.path() / "security-snapshot.db"), 0644u);

  Signal holding, done;
  SecondUser dana([&] {
    LockHolder holder;
    holder.hold_everything(root.path(), "security");
    if (stored_sddl(L"C:\\Data\\First") != kSddl) return 10;
    holding.notify();
    if (!done.wait()) return 11;
    // Root's last change is read from the newest copy.
    if (stored_sddl(L"C:\\Data\\Last") != kSddl) return 12;
    return holder.opened == "security-snapshot.db " ? 0 : 14;
  });
  ASSERT_TRUE(holding.wait());
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(make_secured_folder(L"C:\\Data\\F" + std::to_wstring(n))) << n;
  ASSERT_TRUE(make_secured_folder(L"C:\\Data\\Last"));
  done.notify();
  EXPECT_EQ(dana.wait(), 0);
}

// The copy holds only the records every user may read: one whose folders another uid cannot pass
// (a root-only folder above it) or whose own access list gives ordinary users no READ_CONTROL
// (none granted, or denied before it is granted) stays out, no byte of its path in the file, and
// her GetNamedSecurityInfoW is refused (5) rather than given one made from the mode bits. A record
// published keeps no SACL (read only with a privilege she lacks). Root reads each as it was set.
TEST(SecurityStoreSecondUser, TheCopyHoldsOnlyWhatEveryUserMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  for (const char* folder : {"", "Data", "Data/Open"}) {
    fs::create_directories(root.drive_c(folder));
    fs::permissions(root.drive_c(folder), fs::perms(0755));
  }
  fs::create_directories(root.drive_c("Data/Private"));
  fs::permissions(root.drive_c("Data/Private"), fs::perms(0700));
  const wchar_t* const admins_only = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const wchar_t* const denied_first = L"O:BAG:BAD:P(D;;RC;;;WD)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";
  const std::wstring audited = std::wstring(kSddl) + L"S:(AU;SA;FA;;;WD)";
  ASSERT_TRUE(make_secured_folder(L"C:\\Data\\Open\\Shared"));
  ASSERT_TRUE(make_secured_folder(L"C:\\Data\\Private\\Hidden"));
  ASSERT_TRUE(qorv::winapi::test::make_folder_with(L"C:\\Data\\Open\\AdminsOnly", admins_only));
  ASSERT_TRUE(qorv::winapi::test::make_folder_with(L"C:\\Data\\Open\\DeniedFirst", denied_first));
  ASSERT_TRUE(qorv::winapi::test::make_folder_with(L"C:\\Data\\Open\\Audited", audited.c_str()));
  // A folder without a record of its own below one withheld: what it inherits is withheld too.
  fs::create_directory(root.drive_c("Data/Open/DeniedFirst/Child"));
  const std::string bytes = qorv::test::read_file((root.path() / "security-snapshot.db").string());
  EXPECT_NE(bytes.find("Open/Shared"), std::string::npos);
  for (const char* name : {"Hidden", "AdminsOnly", "DeniedFirst"})
    EXPECT_EQ(bytes.find(name), std::string::npos) << name << " is in the copy";
  // Root's own view is the live store's, whole.
  EXPECT_EQ(stored_sddl(L"C:\\Data\\Open\\AdminsOnly"), admins_only);
  EXPECT_EQ(stored_sddl(L"C:\\Data\\Private\\Hidden"), kSddl);
  const auto sacl_of = [](const wchar_t* object) {
    return qorv::winapi::test::stored_parts(object, SACL_SECURITY_INFORMATION);
  };
  EXPECT_EQ(sacl_of(L"C:\\Data\\Open\\Audited"), L"S:(AU;SA;FA;;;WD)");
  const std::wstring refused = L"error " + std::to_wstring(ERROR_ACCESS_DENIED);
  EXPECT_EQ(qorv::test::run_as_other_user([&] {
              if (stored_sddl(L"C:\\Data\\Open\\Shared") != kSddl) return 10;
              if (stored_sddl(L"C:\\Data\\Open\\DeniedFirst\\Child") != refused) return 16;
              if (stored_sddl(L"C:\\Data\\Private\\Hidden") != refused) return 11;
              if (stored_sddl(L"C:\\Data\\Open\\AdminsOnly") != refused) return 12;
              if (stored_sddl(L"C:\\Data\\Open\\DeniedFirst") != refused) return 13;
              if (stored_sddl(L"C:\\Data\\Open\\Audited") != kSddl) return 14;
              if (!sacl_of(L"C:\\Data\\Open\\Audited").empty()) return 15;
              return 0;
            }),
            0);
}

// A listing of the copy's records that fails partway publishes nothing: the record after the
// failure, never judged, is withheld from every copy (the copy published before stays), and once
// the listing goes through again it is left out as it is judged.
TEST(SecurityStoreSecondUser, AListingThatFailsPartwayPublishesNoRecordUnjudged) {
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  for (const char* folder : {"", "Data", "Data/Open"}) {
    fs::create_directories(root.drive_c(folder));
    fs::permissions(root.drive_c(folder), fs::perms(0755));
  }
  const wchar_t* const admins_only = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  ASSERT_TRUE(make_secured_folder(L"C:\\Data\\Open\\A-Shared"));
  const std::string before = qorv::test::read_file((root.path() / "security-snapshot.db").string());
  ASSERT_NE(before.find("A-Shared"), std::string::npos);
  listing_row = 0;
  failing_listing_row = 2;  // the first record (A-Shared) is judged, the second (Z-AdminsOnly) is not
  qorv::winapi::test::make_folder_with(L"C:\\Data\\Open\\Z-AdminsOnly", admins_only);
  failing_listing_row = 0;
  EXPECT_GE(listing_row.load(), 2) << "the listing was not reached";
  EXPECT_EQ(qorv::winapi::test::stored_sddl(L"C:\\Data\\Open\\Z-AdminsOnly"), admins_only);
  std::string bytes = qorv::test::read_file((root.path() / "security-snapshot.db").string());
  EXPECT_EQ(bytes.find("Z-AdminsOnly"), std::string::npos) << "a record never judged was published";
  EXPECT_TRUE(bytes == before) << "the copy published before stays";
  ASSERT_TRUE(make_secured_folder(L"C:\\Data\\Open\\B-Shared"));
  bytes = qorv::test::read_file((root.path() / "security-snapshot.db").string());
  EXPECT_NE(bytes.find("B-Shared"), std::string::npos);
  EXPECT_EQ(bytes.find("Z-AdminsOnly"), std::string::npos);
}

// A descriptor she sets on her own file, on root's machine root, is refused (5) and changes nothing:
// the store is root's alone, and the file keeps its bits.
TEST(SecurityStoreSecondUser, HerDescriptorOnHerOwnFileIsRefusedAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  fs::create_directories(root.drive_c("Data"));
  fs::permissions(root.drive_c(""), fs::perms(0755));
  fs::permissions(root.drive_c("Data"), fs::perms(01777));
  ASSERT_TRUE(make_secured_folder(L"C:\\Data\\First"));
  const fs::path hers = root.drive_c("Data/hers.txt");
  EXPECT_EQ(qorv::test::run_as_other_user([&] {
              const int fd = ::open(hers.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
              if (fd < 0 || ::fchmod(fd, 0600) != 0) return 10;
              ::close(fd);
              PSECURITY_DESCRIPTOR sd = nullptr;
              if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                        nullptr))
                return 11;
              BOOL present = FALSE, defaulted = FALSE;
              PACL dacl = nullptr;
              GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
              std::wstring object = L"C:\\Data\\hers.txt";
              const DWORD rc = SetNamedSecurityInfoW(object.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                     nullptr, dacl, nullptr);
              LocalFree(sd);
              return rc == ERROR_ACCESS_DENIED ? 0 : 12;
            }),
            0);
  EXPECT_EQ(mode_of(hers), 0600u);
}

}  // namespace security_store_second_user
