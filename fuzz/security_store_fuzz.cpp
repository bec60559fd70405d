// The descriptors kept in the machine root's "security.db", as a damaged or planted store holds
// them: reading a file's security answers a valid descriptor or an error, never a crash, whether
// the damaged record is the file's own or the folder's it inherits from.

#include <windows.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "winapi/path_mapping.h"

namespace fs = std::filesystem;

namespace {

const SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Gives the object a record through the platform call, so that its key is the store's own.
void give_record(const std::wstring& object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  QORV_FUZZ_CHECK(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:BAD:(A;;FA;;;BA)(A;;FR;;;WD)",
                                                                       SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr, group = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
  std::wstring name = object;
  QORV_FUZZ_CHECK(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, kParts, owner, group, dacl, nullptr) ==
                  ERROR_SUCCESS);
  LocalFree(descriptor);
}

// Replaces every record's bytes with the fuzzer's.
void damage_records(const std::string& bytes) {
  sqlite3* db = nullptr;
  const std::string path = (qorv::fuzz::own_machine_root() / "security.db").string();
  QORV_FUZZ_CHECK(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "UPDATE descriptors SET sd = ?1", -1, &statement, nullptr);
  sqlite3_bind_blob(statement, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  QORV_FUZZ_CHECK(sqlite3_step(statement) == SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::InputCutter input(data, size);
  const bool folder_record = input.byte() & 1;
  const std::string bytes = input.rest();

  const fs::path& root = qorv::fuzz::own_machine_root();
  std::error_code ignored;
  fs::remove_all(root / "drive_c", ignored);
  fs::remove(root / "security.db", ignored);
  const std::wstring folder = L"C:\\secure";
  const std::wstring item = L"C:\\secure\\item.txt";
  fs::create_directories(qorv::winapi::to_linux_path(folder));
  std::ofstream(qorv::winapi::to_linux_path(item)) << "data";

  give_record(folder_record ? folder : item);
  damage_records(bytes);

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(item.c_str(), SE_FILE_OBJECT, kParts, &owner, &group, &dacl, nullptr, &descriptor) ==
      ERROR_SUCCESS) {
    QORV_FUZZ_CHECK(descriptor != nullptr);
    QORV_FUZZ_CHECK(IsValidSecurityDescriptor(descriptor));
    LPWSTR text = nullptr;
    QORV_FUZZ_CHECK(
        ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, kParts, &text, nullptr));
    LocalFree(text);
    LocalFree(descriptor);
  }
  return 0;
}
