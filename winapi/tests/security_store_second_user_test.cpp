// The descriptors' store against a second Linux user: she can open none of its live files, so no
// lock of hers holds a descriptor write up, and she reads the descriptors from the copy root
// publishes after each change.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "second_user_locks.h"
#include "stored_descriptor.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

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

}  // namespace security_store_second_user
