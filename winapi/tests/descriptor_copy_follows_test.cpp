// The descriptors' copy other uids read follows who may pass the folders above each record: judged
// at each publishing, and published again when the stand-in itself changes a folder's bits
// without a descriptor call. A full disk (which another uid can cause through ProgramData) fails
// root's writes and changes nothing.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <windows.h>
#include <shlobj.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "second_user_locks.h"
#include "stored_descriptor.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace descriptor_copy_follows {

namespace fs = std::filesystem;

const wchar_t* const kEveryUserReads = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

bool copy_names(const qorv::test::TempMachineRoot& root, const std::string& text) {
  return qorv::test::read_file((root.path() / "security-snapshot.db").string()).find(text) != std::string::npos;
}

// ProgramData closed to others by hand (an older root, a shell's chmod): the record below it leaves
// the copy at the next publishing, whatever it is for; the stand-in opening ProgramData again to
// all (as it does when the folder is asked for) brings it back at once, with no descriptor call.
TEST(DescriptorCopy, FollowsTheFoldersAtEachPublishingAndTheStandInsOwnChanges) {
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  fs::permissions(root.drive_c(""), fs::perms(0755));
  ASSERT_TRUE(qorv::winapi::test::make_folder_with(L"C:\\ProgramData\\Product", kEveryUserReads));
  EXPECT_TRUE(copy_names(root, "ProgramData/Product"));

  fs::permissions(root.drive_c("ProgramData"), fs::perms(0700));
  fs::create_directories(root.drive_c("Other"));
  ASSERT_TRUE(qorv::winapi::test::make_folder_with(L"C:\\Other\\Item", kEveryUserReads));
  EXPECT_FALSE(copy_names(root, "ProgramData/Product"));
  EXPECT_TRUE(copy_names(root, "Other/Item"));

  PWSTR path = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path), S_OK);
  CoTaskMemFree(path);
  EXPECT_EQ(qorv::winapi::test::mode_of(root.drive_c("ProgramData")), 01777u);
  EXPECT_TRUE(copy_names(root, "ProgramData/Product"));
  // The live store is as it was: root reads both records.
  EXPECT_EQ(qorv::winapi::test::stored_sddl(L"C:\\ProgramData\\Product"), kEveryUserReads);
  EXPECT_EQ(qorv::winapi::test::stored_sddl(L"C:\\Other\\Item"), kEveryUserReads);
}

// A folder made with a descriptor has the bits its access list means for others, and the copy
// then published names it only when every user may read that descriptor.
TEST(DescriptorCopy, AFolderMadeWithADescriptorHasItsBitsAndIsPublishedByThem) {
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  fs::permissions(root.drive_c(""), fs::perms(0755));
  const struct {
    const wchar_t* object;
    const wchar_t* sddl;
    const char* name;
    mode_t bits;
    bool published;
  } cases[] = {
      {L"C:\\ProgramData\\Open", kEveryUserReads, "ProgramData/Open", 0755, true},
      {L"C:\\ProgramData\\Closed", L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "ProgramData/Closed", 0700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qorv::winapi::test::make_folder_with(c.object, c.sddl));
    EXPECT_EQ(qorv::winapi::test::mode_of(root.drive_c(c.name)), c.bits);
    EXPECT_EQ(copy_names(root, c.name), c.published);
  }
}

// A root with no descriptor kept gets no store from the stand-in's own changes of bits.
TEST(DescriptorCopy, NoStoreIsStartedByAChangeOfBits) {
  qorv::test::TempMachineRoot root;
  fs::permissions(root.drive_c("ProgramData"), fs::perms(0700));
  PWSTR path = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path), S_OK);
  CoTaskMemFree(path);
  EXPECT_EQ(qorv::winapi::test::mode_of(root.drive_c("ProgramData")), 01777u);
  EXPECT_FALSE(fs::exists(root.path() / "security.db"));
  EXPECT_FALSE(fs::exists(root.path() / "security-snapshot.db"));
}


// Writes failing as on a full disk (a file-size limit stands for it) while `body` runs.
template <typename Body>
void as_on_a_full_disk(Body body) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  body();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
}

// Another uid can fill the disk through ProgramData (open to all). Root's descriptor write then
// fails (5) and leaves the item as it was, bits and record, and so does a registry write (1016);
// the copies published last stay, and root still reads both stores.
TEST(DescriptorCopy, WritesOnAFullDiskFailAndLeaveEverythingAsItWas) {
  qorv::test::TempMachineRoot root;
  qorv::winapi::test::write_shared_machine(root);
  fs::permissions(root.drive_c(""), fs::perms(0755));
  const std::wstring object = L"C:\\ProgramData\\Product";
  ASSERT_TRUE(qorv::winapi::test::make_folder_with(object, kEveryUserReads));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const mode_t bits = qorv::winapi::test::mode_of(root.drive_c("ProgramData/Product"));
  const auto copies = [&] {
    return qorv::test::read_file((root.path() / "security-snapshot.db").string()) +
           qorv::test::read_file((root.path() / "registry-snapshot.db").string());
  };
  const std::string published = copies();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring name = object;
  DWORD descriptor_write = 0;
  LSTATUS registry_write = 0;
  as_on_a_full_disk([&] {
    descriptor_write =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    registry_write =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  });
  LocalFree(sd);
  EXPECT_EQ(descriptor_write, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(registry_write, ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(qorv::winapi::test::mode_of(root.drive_c("ProgramData/Product")), bits);
  EXPECT_EQ(qorv::winapi::test::stored_sddl(object), kEveryUserReads);
  EXPECT_EQ(copies(), published);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace descriptor_copy_follows
