#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "second_user.h"
#include "stored_descriptor.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "utils/string/string_utils.h"

namespace {

namespace fs = std::filesystem;

std::string hex(const void* data, size_t size) {
  return utils::string::to_hex(std::string(static_cast<const char*>(data), size));
}

// The self-relative bytes samba builds from each SDDL text (ACL revision set to 2, as the
// platform writes it for these entry types), one line per text; "error" where samba refuses.
// Samba 4.17 reads the right "FA" as 0x1ff instead of FILE_ALL_ACCESS: it is given the number.
std::vector<std::string> samba_descriptors(const std::vector<std::string>& texts) {
  const std::string script = R"py(
import re, sys
from samba.dcerpc import security
from samba.ndr import ndr_pack
domain = security.dom_sid('S-1-5-21-1-2-3')
for line in sys.stdin.read().splitlines():
    line = re.sub(r'\(([^;()]*);([^;()]*);FA;', r'(\1;\2;0x1f01ff;', line)
    try:
        sd = security.descriptor.from_sddl(line, domain)
        if sd.dacl is not None: sd.dacl.revision = 2
        if sd.sacl is not None: sd.sacl.revision = 2
        print(ndr_pack(sd).hex())
    except Exception:
        print('error')
)py";
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  auto result = qorv::test::run_command({qorv::build::system_python, "-c", script}, input);
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool have_samba() {
  return qorv::test::run_command({qorv::build::system_python, "-c", "import samba.dcerpc.security"}).exit_code == 0;
}

struct Parsed {
  std::string bytes;  // hex of the self-relative descriptor
  std::wstring text;  // our text form of it
  DWORD error = 0;
};

Parsed parse(const std::wstring& sddl) {
  Parsed out;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, &size)) {
    out.error = GetLastError();
    return out;
  }
  out.bytes = hex(sd, size);
  EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION,
      &text, nullptr));
  out.text = text;
  LocalFree(text);
  LocalFree(sd);
  return out;
}

const wchar_t* const kFolderSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

TEST(Sddl, RoundTripsAndMatchesSamba) {
  const struct {
    const wchar_t* sddl;
    const wchar_t* back;  // our text form
  } cases[] = {
      {kFolderSddl, kFolderSddl},
      {L"D:(A;;GRGX;;;WD)(D;CIIO;GA;;;S-1-5-21-7-8-9-1000)", L"D:(A;;GXGR;;;WD)(D;CIIO;GA;;;S-1-5-21-7-8-9-1000)"},
      {L"D:PAI(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;AU)", L"D:PAI(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;AU)"},
      {L"O:S-1-5-21-7-8-9-1000D:", L"O:S-1-5-21-7-8-9-1000D:"},
      {L"D:(A;;FR;;;IU)(A;;0x1f01ff;;;CO)(A;NP;FX;;;S-1-5-32-545)", L"D:(A;;FR;;;IU)(A;;FA;;;CO)(A;NP;FX;;;BU)"},
      {L"G:SYD:(A;OICINPIOID;FW;;;LS)(A;;0x0;;;NS)", L"G:SYD:(A;OICINPIOID;FW;;;LS)(A;;0x0;;;NS)"},
      {L"O:BA", L"O:BA"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(utils::string::to_utf8(c.sddl));
  std::vector<std::string> ours_back;
  for (const auto& c : cases) ours_back.push_back(utils::string::to_utf8(c.back));
  const bool samba = have_samba();
  auto expected = samba ? samba_descriptors(texts) : std::vector<std::string>();
  // Our text forms, read by samba, must give the same bytes again.
  auto expected_back = samba ? samba_descriptors(ours_back) : std::vector<std::string>();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(texts[i]);
    Parsed p = parse(cases[i].sddl);
    ASSERT_EQ(p.error, 0u);
    EXPECT_EQ(p.text, cases[i].back);
    EXPECT_EQ(parse(p.text).bytes, p.bytes);
    if (samba && i < expected.size() && expected[i] != "error") {
      EXPECT_EQ(p.bytes, expected[i]);
      EXPECT_EQ(p.bytes, expected_back[i]);
    }
  }
  if (!samba) GTEST_SKIP() << "python3-samba is not installed: round trips checked without it";
}

TEST(Sddl, RefusesMalformedText) {
  const struct {
    const wchar_t* sddl;
    DWORD error;
  } cases[] = {
      {L"X:BA", ERROR_INVALID_PARAMETER},
      {L"O:", ERROR_INVALID_PARAMETER},
      {L"O:ZZ", ERROR_NONE_MAPPED},
      {L"O:DA", ERROR_NONE_MAPPED},  // a domain alias: no domain here
      {L"O:S-1-x", ERROR_INVALID_SID},
      {L"D:(A;;FA;;;SY", ERROR_INVALID_PARAMETER},
      {L"D:(A;;FA;;SY)", ERROR_INVALID_PARAMETER},
      {L"D:(Q;;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {L"D:(A;XX;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {L"D:(A;;QQ;;;SY)", ERROR_INVALID_PARAMETER},
      {L"D:(A;;0x1FFFFFFFF;;;SY)", ERROR_INVALID_PARAMETER},
      {L"D:(OA;;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {L"D:(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)", ERROR_INVALID_PARAMETER},
      {L"D:Z(A;;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {L"O:BAO:SY", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utils::string::to_utf8(c.sddl));
    EXPECT_EQ(parse(c.sddl).error, c.error);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BA", 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
}

TEST(Sddl, AccessorsReadTheParts) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 3);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 2, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 0x1200a9u);
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  PSID owner = nullptr, group = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &group, &defaulted));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  EXPECT_STREQ(text, L"S-1-5-32-544");
  LocalFree(text);
  EXPECT_TRUE(EqualSid(owner, group));
  LocalFree(sd);

  // Only an owner: no access list present.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SY", SDDL_REVISION_1, &sd, nullptr));
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);
  LocalFree(sd);
}

TEST(AccessList, SetEntriesBuildsTheListInOrder) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY, world = SECURITY_WORLD_SID_AUTHORITY;
  PSID system = nullptr, admins = nullptr, everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, 18, 0, 0, 0, 0, 0, 0, 0, &system));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &admins));
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESS_W entries[3] = {};
  const std::pair<PSID, DWORD> rows[] = {{system, GENERIC_ALL}, {admins, GENERIC_ALL}, {everyone, 0xA0000000}};
  for (int i = 0; i < 3; ++i) {
    entries[i].grfAccessPermissions = rows[i].second;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(rows[i].first);
  }
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(3, entries, nullptr, &acl), ERROR_SUCCESS);
  // A second SET for a trustee replaces its entry.
  entries[2].grfAccessPermissions = GENERIC_READ;
  PACL replaced = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entries[2], acl, &replaced), ERROR_SUCCESS);

  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  EXPECT_STREQ(text, L"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GXGR;;;WD)");
  LocalFree(text);
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, replaced, FALSE));
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  EXPECT_STREQ(text, L"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GR;;;WD)");
  LocalFree(text);
  LocalFree(acl);
  LocalFree(replaced);
  FreeSid(system);
  FreeSid(admins);
  FreeSid(everyone);
}

using qorv::winapi::test::mode_of;
using qorv::winapi::test::stored_sddl;

TEST(NamedSecurity, FolderDescriptorIsStoredAppliedAndInherited) {
  qorv::test::TempMachineRoot root;
  fs::create_directories(root.drive_c("Data"));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Data\\Secure", &sa));
  EXPECT_EQ(stored_sddl(L"C:\\data\\secure"), kFolderSddl);
  // Users may read and list, nobody but the owner may write.
  EXPECT_EQ(mode_of(root.drive_c("Data/Secure")), 0755u);

  // Items below inherit what the entries pass on.
  fs::create_directories(root.drive_c("Data/Secure/sub"));
  qorv::test::write_file(root.drive_c("Data/Secure/sub/f.txt").string(), "x");
  EXPECT_EQ(stored_sddl(L"C:\\Data\\Secure\\sub"),
            L"O:BAG:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)");
  EXPECT_EQ(stored_sddl(L"C:\\Data\\Secure\\sub\\f.txt"),
            L"O:BAG:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");

  // An existing folder: refused, its descriptor unchanged; a missing parent: path not found.
  PSECURITY_DESCRIPTOR open_sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open_sd,
                                                                   nullptr));
  SECURITY_ATTRIBUTES open_sa{sizeof(SECURITY_ATTRIBUTES), open_sd, FALSE};
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Data\\Secure", &open_sa));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(stored_sddl(L"C:\\Data\\Secure"), kFolderSddl);
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Missing\\Secure", &sa));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  LocalFree(open_sd);
  LocalFree(sd);
}

// The access list of an SDDL text, in the descriptor made from it.
struct SddlAcl {
  explicit SddlAcl(const wchar_t* text) {
    BOOL present, defaulted;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr))
      GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
  }
  ~SddlAcl() { LocalFree(sd); }
  SddlAcl(const SddlAcl&) = delete;
  SddlAcl& operator=(const SddlAcl&) = delete;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
};

TEST(NamedSecurity, TreeResetDropsExplicitEntriesBelowAndRefusesALink) {
  qorv::test::TempMachineRoot root;
  fs::create_directories(root.drive_c("Tree/a/b"));
  qorv::test::write_file(root.drive_c("Tree/a/b/f").string(), "x");
  fs::permissions(root.drive_c("Tree/a/b/f"), fs::perms(0666));

  const SddlAcl open_to_all(L"D:(A;;FA;;;WD)");
  ASSERT_NE(open_to_all.acl, nullptr);
  PACL open_acl = open_to_all.acl;
  BOOL present, defaulted;
  std::wstring b = L"C:\\Tree\\a\\b";
  ASSERT_EQ(SetNamedSecurityInfoW(b.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, open_acl,
                                  nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(mode_of(root.drive_c("Tree/a/b")), 0777u);

  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr));
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &group, &defaulted));
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  std::wstring tree = L"C:\\Tree";
  ASSERT_EQ(TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, all, owner, group, dacl, nullptr, FALSE, nullptr,
                                        ProgressInvokeNever, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(stored_sddl(L"C:\\Tree"), kFolderSddl);
  EXPECT_EQ(stored_sddl(L"C:\\Tree\\a\\b"),
            L"O:BAG:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)");
  EXPECT_EQ(mode_of(root.drive_c("Tree/a/b")), 0755u);
  EXPECT_EQ(mode_of(root.drive_c("Tree/a/b/f")), 0644u);

  // A link in place of the folder is not followed: refused, its target untouched.
  fs::create_directories(root.drive_c("Elsewhere"));
  fs::permissions(root.drive_c("Elsewhere"), fs::perms(0777));
  fs::create_directory_symlink(root.drive_c("Elsewhere"), root.drive_c("Linked"));
  std::wstring linked = L"C:\\Linked";
  EXPECT_EQ(TreeResetNamedSecurityInfoW(linked.data(), SE_FILE_OBJECT, all, owner, group, dacl, nullptr, FALSE,
                                        nullptr, ProgressInvokeNever, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(mode_of(root.drive_c("Elsewhere")), 0777u);
  EXPECT_EQ(stored_sddl(L"C:\\Nowhere"), L"error 2");
  LocalFree(sd);
}

// A damaged record is refused, never taken for none: a change of the item, or of an item below
// that inherits from it, fails and leaves the record as it was, so nothing made from the mode
// bits is written over it.
TEST(NamedSecurity, DamagedStoredDescriptorsAreRefusedAndKept) {
  qorv::test::TempMachineRoot root;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  // The stored copy cut short (n >= 0), with its owner (-1) or DACL (-2) offset past its end, or
  // claiming the absolute form (-3), whose offsets would be taken as pointers; n = 100 prints it.
  const std::string db = (root.path() / "security.db").string();
  const std::string key = root.drive_c("Kept").string();
  const std::string cut = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(blob,) = db.execute('SELECT sd FROM descriptors WHERE path = ?', (sys.argv[2],)).fetchone()
n = int(sys.argv[3])
if n == 100:
    print(blob.hex())
    sys.exit(0)
case = blob[:n] if n >= 0 else (blob[:4] + (60000).to_bytes(4, 'little') + blob[8:] if n == -1 else
                                 blob[:16] + (len(blob) - 2).to_bytes(4, 'little') + blob[20:] if n == -2 else
                                 blob[:3] + bytes([blob[3] & 0x7F]) + blob[4:])
db.execute('UPDATE descriptors SET sd = ? WHERE path = ?', (case, sys.argv[2]))
db.commit()
)py";
  auto stored = [&] { return qorv::test::run_command({qorv::build::system_python, "-c", cut, db, key, "100"}).out; };
  SddlAcl open_to_all(L"D:(A;OICI;FA;;;WD)");
  for (int n : {-1, -2, -3, 30, 20, 19, 3, 0}) {
    SCOPED_TRACE(n);
    fs::remove_all(root.drive_c("Kept"));
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Kept", &sa));
    fs::create_directories(root.drive_c("Kept/below"));
    ASSERT_EQ(stored_sddl(L"C:\\Kept"), kFolderSddl);
    ASSERT_EQ(qorv::test::run_command({qorv::build::system_python, "-c", cut, db, key, std::to_string(n)}).exit_code, 0);
    const std::string damaged = stored();
    EXPECT_EQ(stored_sddl(L"C:\\Kept"), L"error " + std::to_wstring(ERROR_ACCESS_DENIED));
    EXPECT_EQ(stored_sddl(L"C:\\Kept\\below"), L"error " + std::to_wstring(ERROR_ACCESS_DENIED));
    std::wstring kept = L"C:\\Kept", below = L"C:\\Kept\\below";
    EXPECT_NE(SetNamedSecurityInfoW(kept.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    open_to_all.acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(SetNamedSecurityInfoW(below.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    open_to_all.acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(stored(), damaged);
  }
  LocalFree(sd);
}

// A store file that is no database, or whose pages past the schema's are damaged (the schema
// reads, the look-up fails), is refused and kept: no descriptor is answered from the mode bits in
// its place, and no change starts a new store over it.
TEST(NamedSecurity, ADamagedStoreIsRefusedAndKept) {
  for (const size_t kept_bytes : {size_t{0}, size_t{4096}}) {
    SCOPED_TRACE(kept_bytes);
    qorv::test::TempMachineRoot root;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Kept", &sa));
    LocalFree(sd);
    const std::string db = (root.path() / "security.db").string();
    std::string damaged = qorv::test::read_file(db);
    ASSERT_GT(damaged.size(), kept_bytes);
    damaged.replace(kept_bytes, damaged.size() - kept_bytes, std::string(damaged.size() - kept_bytes, 'x'));
    qorv::test::write_file(db, damaged);
    EXPECT_EQ(stored_sddl(L"C:\\Kept"), L"error " + std::to_wstring(ERROR_ACCESS_DENIED));
    SddlAcl open_to_all(L"D:(A;OICI;FA;;;WD)");
    std::wstring kept = L"C:\\Kept";
    EXPECT_EQ(SetNamedSecurityInfoW(kept.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    open_to_all.acl, nullptr),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(qorv::test::read_file(db), damaged);
    EXPECT_EQ(mode_of(root.drive_c("Kept")), 0755u);
  }
}

TEST(Files, RenameThroughTheHandleMovesTheOpenedItemOnly) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file(root.drive_c("r/from.txt").string(), "from");
  qorv::test::write_file(root.drive_c("r/taken.txt").string(), "taken");
  HANDLE h = CreateFileW(L"C:\\r\\from.txt", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(info.nFileSizeLow, 4u);

  auto rename_to = [&](const std::wstring& target, bool replace) {
    std::vector<unsigned char> block(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(WCHAR));
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    r->ReplaceIfExists = replace;
    r->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
    std::copy(target.begin(), target.end(), r->FileName);
    return SetFileInformationByHandle(h, FileRenameInfo, r, static_cast<DWORD>(block.size()));
  };
  EXPECT_FALSE(rename_to(L"C:\\r\\taken.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("r/taken.txt").string()), "taken");

  // Another item put in place of the opened name is not moved.
  fs::rename(root.drive_c("r/from.txt"), root.drive_c("r/moved-away.txt"));
  qorv::test::write_file(root.drive_c("r/from.txt").string(), "impostor");
  EXPECT_FALSE(rename_to(L"C:\\r\\to.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(root.drive_c("r/to.txt")));
  CloseHandle(h);

  h = CreateFileW(L"C:\\r\\from.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(rename_to(L"C:\\r\\to.txt", false));
  EXPECT_EQ(qorv::test::read_file(root.drive_c("r/to.txt").string()), "impostor");
  CloseHandle(h);

  // A link is opened as itself and carries the reparse attribute.
  fs::create_symlink(root.drive_c("r/to.txt"), root.drive_c("r/link"));
  h = CreateFileW(L"C:\\r\\link", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(L"C:\\r\\missing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileW(L"C:\\r", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// On success the last error says whether the name was there before, for the two creations that
// may find it so, and is cleared for the rest. A folder opens with backup semantics, as itself or
// followed.
TEST(Files, ASuccessfulCreateTellsWhetherTheFileWasThere) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file(root.drive_c("c/there.txt").string(), "x");
  const struct {
    const wchar_t* path;
    DWORD creation, error;
  } cases[] = {
      {L"C:\\c\\new1.txt", CREATE_NEW, ERROR_SUCCESS},          {L"C:\\c\\new2.txt", CREATE_ALWAYS, ERROR_SUCCESS},
      {L"C:\\c\\there.txt", CREATE_ALWAYS, ERROR_ALREADY_EXISTS}, {L"C:\\c\\new3.txt", OPEN_ALWAYS, ERROR_SUCCESS},
      {L"C:\\c\\there.txt", OPEN_ALWAYS, ERROR_ALREADY_EXISTS},   {L"C:\\c\\there.txt", OPEN_EXISTING, ERROR_SUCCESS},
      {L"C:\\c\\there.txt", TRUNCATE_EXISTING, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.creation) + " " + utils::string::to_utf8(c.path));
    SetLastError(ERROR_INVALID_PARAMETER);
    HANDLE h = CreateFileW(c.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.creation, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    CloseHandle(h);
  }
  for (const DWORD flags : {DWORD{FILE_FLAG_BACKUP_SEMANTICS}, DWORD{FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT}}) {
    SCOPED_TRACE(flags);
    HANDLE h = CreateFileW(L"C:\\c", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    CloseHandle(h);
  }
}

}  // namespace

namespace {

// A second uid swaps a name in a folder it may write between a file of its own and a link to a
// file of root's, as fast as it can, while root gives the name (or the tree holding it) a
// descriptor that opens it to everyone: root's file keeps its mode.
TEST(NamedSecurity, ModeChangesNeverFollowALinkSwappedInByAnotherUid) {
  qorv::test::TempMachineRoot root;
  fs::permissions(root.path(), fs::perms(0755));
  fs::create_directories(root.drive_c("Shared/tree/sub"));
  for (const char* folder : {"", "Shared", "Shared/tree"}) fs::permissions(root.drive_c(folder), fs::perms(0755));
  fs::permissions(root.drive_c("Shared/tree/sub"), fs::perms(0777));  // the user's
  const fs::path secret = root.path() / "secret";
  qorv::test::write_file(secret.string(), "root's");
  fs::permissions(secret, fs::perms(0600));
  fs::permissions(root.drive_c("Shared"), fs::perms(0777));

  const SddlAcl open_to_all(L"D:(A;OICI;FA;;;WD)");
  ASSERT_NE(open_to_all.acl, nullptr);
  PACL open_acl = open_to_all.acl;
  struct Case {
    const char* what;
    std::wstring object;  // what root changes
    fs::path swapped;     // the name the user swaps
    bool tree;
  } cases[] = {
      {"the item itself", L"C:\\Shared\\item", root.drive_c("Shared/item"), false},
      {"an item of a tree reset", L"C:\\Shared\\tree", root.drive_c("Shared/tree/sub/item"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::test::write_file(c.swapped.string(), "user's");
    qorv::winapi::test::Signal started;
    qorv::winapi::test::SecondUser user([&] {
      const std::string name = c.swapped.string(), file = name + ".file", link = name + ".link";
      ::unlink(name.c_str());
      if (::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600)) != 0 || ::symlink(secret.c_str(), link.c_str()) != 0)
        return 1;
      // Each turn puts the file, then the link, in place of the name (a rename is atomic); the
      // name is never missing, so root always finds something to change.
      if (::link(file.c_str(), name.c_str()) != 0) return 2;
      started.notify();
      for (;;) {
        ::unlink(link.c_str());
        (void)!::symlink(secret.c_str(), link.c_str());
        ::rename(link.c_str(), name.c_str());
        ::link(file.c_str(), (name + ".next").c_str());
        ::rename((name + ".next").c_str(), name.c_str());
      }
    });
    ASSERT_TRUE(started.wait());
    for (int turn = 0; turn < 300; ++turn) {
      const DWORD rc =
          c.tree ? TreeResetNamedSecurityInfoW(c.object.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, open_acl, nullptr, FALSE, nullptr, ProgressInvokeNever, nullptr)
                 : SetNamedSecurityInfoW(c.object.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         open_acl, nullptr);
      EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_ACCESS_DENIED) << rc;  // a link at that moment: refused
      if (mode_of(secret) != 0600u) break;
    }
    EXPECT_EQ(mode_of(secret), 0600u);
  }
}

}  // namespace

namespace {

// kFolderSddl's access list (owner and group kept): folders 0755, files 0644 below a reset.
constexpr SECURITY_INFORMATION kResetDacl = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

// What a tree reset's progress callback saw, and what the test does once, at the first entry the
// walk reports whose name ends with `at`.
struct WalkSeen {
  std::wstring at;
  std::function<void()> plant;
  std::vector<std::wstring> names;
};

void on_progress(LPWSTR object, DWORD status, PROG_INVOKE_SETTING*, PVOID args, BOOL set) {
  auto* seen = static_cast<WalkSeen*>(args);
  const std::wstring name(object);
  seen->names.push_back(name + L" " + std::to_wstring(status) + (set ? L" set" : L" left"));
  if (seen->plant && name.ends_with(seen->at)) std::exchange(seen->plant, nullptr)();
}

// Makes each folder (0777) and each file (0666, holding "x") below drive C: of `root`, and with
// `hers` gives everything in the machine root, the root itself included, to the second uid but
// the item `roots` (below drive C:, when given).
void make_tree(const qorv::test::TempMachineRoot& root, std::initializer_list<const char*> folders,
               std::initializer_list<const char*> files, bool hers = false, const char* roots = nullptr) {
  for (const char* folder : folders) fs::create_directories(root.drive_c(folder));
  for (const char* file : files) qorv::test::write_file(root.drive_c(file).string(), "x");
  for (const char* folder : folders) fs::permissions(root.drive_c(folder), fs::perms(0777));
  for (const char* file : files) fs::permissions(root.drive_c(file), fs::perms(0666));
  if (!hers) return;
  const auto give = [](const fs::path& item) {
    ASSERT_EQ(::lchown(item.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0) << item;
  };
  for (const auto& entry : fs::recursive_directory_iterator(root.path()))
    if (roots == nullptr || entry.path() != root.drive_c(roots)) give(entry.path());
  give(root.path());
}

// The held form changes the folder it is given, whatever stands at its name by then (here a link
// to a folder elsewhere), and walks below that folder; a descriptor of a file is refused.
TEST(TreeReset, TheHeldFormChangesTheHeldFolderNotWhatIsAtItsName) {
  qorv::test::TempMachineRoot root;
  fs::create_directories(root.drive_c("Tree/sub"));
  qorv::test::write_file(root.drive_c("Tree/sub/f").string(), "x");
  fs::create_directories(root.drive_c("Outside/sub"));
  for (const char* folder : {"Tree/sub", "Outside", "Outside/sub"})
    fs::permissions(root.drive_c(folder), fs::perms(0777));
  fs::permissions(root.drive_c("Tree/sub/f"), fs::perms(0666));
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);

  const int held = ::open(root.drive_c("Tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  fs::rename(root.drive_c("Tree"), root.drive_c("Moved"));
  fs::create_directory_symlink(root.drive_c("Outside"), root.drive_c("Tree"));
  WalkSeen seen;
  EXPECT_EQ(qorv::winapi::tree_reset_held_folder(held, L"C:\\Tree", kResetDacl, nullptr, nullptr, folder_acl.acl,
                                                 FALSE, on_progress, ProgressInvokeNever, &seen),
            ERROR_SUCCESS);
  ::close(held);
  EXPECT_TRUE(seen.names.empty()) << "the callback is called only when asked to";
  EXPECT_EQ(mode_of(root.drive_c("Moved/sub")), 0755u);
  EXPECT_EQ(mode_of(root.drive_c("Moved/sub/f")), 0644u);
  EXPECT_EQ(mode_of(root.drive_c("Outside")), 0777u);
  EXPECT_EQ(mode_of(root.drive_c("Outside/sub")), 0777u);
  EXPECT_TRUE(stored_sddl(L"C:\\Tree").ends_with(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"))
      << stored_sddl(L"C:\\Tree");

  const int file = ::open(root.drive_c("Moved/sub/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(qorv::winapi::tree_reset_held_folder(file, L"C:\\Moved\\sub\\f", kResetDacl, nullptr, nullptr,
                                                 folder_acl.acl, FALSE, nullptr, ProgressInvokeNever, nullptr),
            static_cast<DWORD>(ERROR_DIRECTORY));
  ::close(file);
  EXPECT_EQ(mode_of(root.drive_c("Moved/sub/f")), 0644u);
  EXPECT_EQ(qorv::winapi::tree_reset_held_folder(-1, L"C:\\Moved", kResetDacl, nullptr, nullptr, folder_acl.acl,
                                                 FALSE, nullptr, ProgressInvokeNever, nullptr),
            static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The walk's folders are root's, and the access list given opens them to all: a second uid tries,
// at the moment the walk has done the first entry of the folder below ("a_file"; the entries go in
// the order of their names), to move the entry it comes to next ("z_file") out of the tree, to plant
// a link beside it, and to plant a name in the tree's own folder. While the walk is inside a folder
// no one but its owner may write there, whatever the list gives or the folder had before: each try
// is refused, and the walk changes what was there. Once the walk is done, each folder has the bits
// the list gives, and she may write in it. While the walk holds its folders, a program started sees
// none of them.
TEST(TreeReset, ASecondUidMovesOrPlantsNothingInAFolderTheWalkIsInside) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  const SddlAcl open_acl(L"D:P(A;OICI;FA;;;WD)");
  ASSERT_NE(open_acl.acl, nullptr);
  for (const unsigned before : {0700u, 0777u}) {
    SCOPED_TRACE(before);
    qorv::test::TempMachineRoot root;
    fs::create_directories(root.drive_c("Tree/shared"));
    fs::create_directories(root.drive_c("Outside"));
    for (const char* file : {"Tree/shared/a_file", "Tree/shared/z_file"}) {
      qorv::test::write_file(root.drive_c(file).string(), "x");
      fs::permissions(root.drive_c(file), fs::perms(0600));
    }
    for (const char* folder : {"Tree", "Tree/shared"}) fs::permissions(root.drive_c(folder), fs::perms(before));
    fs::permissions(root.drive_c("Outside"), fs::perms(0700));
    ASSERT_EQ(::chown(root.drive_c("Outside").c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()),
              0);
    qorv::test::let_second_user_reach(root.path(), root.drive_c("Outside"));

    const std::string shared = root.drive_c("Tree/shared").string();
    const std::string outside = root.drive_c("Outside").string();
    const std::string tree_folder = root.drive_c("Tree").string();
    int tries = -1;  // a bit for each try of hers that went through
    std::string seen_by_program;
    WalkSeen seen;
    seen.at = L"\\shared\\a_file";
    seen.plant = [&] {
      tries = qorv::test::run_as_second_user([&] {
        int done = 0;
        if (::rename((shared + "/z_file").c_str(), (outside + "/z_file").c_str()) == 0) done |= 1;
        if (::symlink(outside.c_str(), (shared + "/b_link").c_str()) == 0) done |= 2;
        if (::mkdir((tree_folder + "/planted").c_str(), 0700) == 0) done |= 4;
        return done;
      });
      seen_by_program = qorv::test::run_command({"/bin/ls", "-l", "/proc/self/fd"}).out;
    };
    std::wstring tree = L"C:\\Tree\\";  // the callback's names are the tree's, one separator apart
    EXPECT_EQ(TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr, open_acl.acl,
                                          nullptr, FALSE, on_progress, ProgressInvokeEveryObject, &seen),
              ERROR_SUCCESS);
    EXPECT_EQ(tries, 0) << "1: moved out, 2: a link planted, 4: a folder planted in the tree's own";
    EXPECT_EQ(mode_of(root.drive_c("Tree/shared/z_file")), 0666u);
    EXPECT_EQ(mode_of(root.drive_c("Tree/shared/a_file")), 0666u);
    EXPECT_EQ(mode_of(root.drive_c("Tree/shared")), 0777u);
    EXPECT_EQ(mode_of(root.drive_c("Tree")), 0777u);
    EXPECT_NE(seen_by_program.find("/proc/"), std::string::npos) << seen_by_program;
    EXPECT_EQ(seen_by_program.find(root.path().string()), std::string::npos) << seen_by_program;
    EXPECT_EQ(seen.names, (std::vector<std::wstring>{L"C:\\Tree\\shared 0 set", L"C:\\Tree\\shared\\a_file 0 set",
                                                     L"C:\\Tree\\shared\\z_file 0 set"}));
    // The bits the list gives, once the walk is done.
    EXPECT_EQ(qorv::test::run_as_second_user([&] { return ::mkdir((shared + "/after").c_str(), 0700) == 0 ? 0 : 1; }),
              0);
  }
}

// A folder inside the tree that another uid owns is given its bits but never entered: its owner
// could move it, or anything in it, out of the tree at any moment once the walk was inside, and the
// walk would go on changing what is no longer below the reset folder. The reset fails (5) and goes
// on with the rest: what is in her folder keeps its modes, whoever's it is, and the entries after
// it are reset. The entries are made in the reverse of their names' order and walked in it.
TEST(TreeReset, AFolderAnotherUidOwnsIsSetButNeverEntered) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);
  qorv::test::TempMachineRoot root;
  for (const char* folder : {"Tree/e_mine", "Tree/d_hers", "Tree/c_mine"}) fs::create_directories(root.drive_c(folder));
  for (const char* file : {"Tree/e_mine/f", "Tree/d_hers/f", "Tree/d_hers/g", "Tree/c_mine/f", "Tree/b", "Tree/a"})
    qorv::test::write_file(root.drive_c(file).string(), "x");
  for (const char* item : {"Tree/e_mine", "Tree/d_hers", "Tree/c_mine", "Tree/e_mine/f", "Tree/d_hers/f",
                           "Tree/d_hers/g", "Tree/c_mine/f", "Tree/b", "Tree/a"})
    fs::permissions(root.drive_c(item), fs::perms(0777));
  for (const char* hers : {"Tree/d_hers", "Tree/d_hers/f"})
    ASSERT_EQ(::chown(root.drive_c(hers).c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
  WalkSeen seen;
  std::wstring tree = L"C:\\Tree";
  EXPECT_EQ(TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr, folder_acl.acl,
                                        nullptr, FALSE, on_progress, ProgressInvokeEveryObject, &seen),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(seen.names,
            (std::vector<std::wstring>{L"C:\\Tree\\a 0 set", L"C:\\Tree\\b 0 set", L"C:\\Tree\\c_mine 0 set",
                                       L"C:\\Tree\\c_mine\\f 0 set", L"C:\\Tree\\d_hers 5 set",
                                       L"C:\\Tree\\e_mine 0 set", L"C:\\Tree\\e_mine\\f 0 set"}));
  EXPECT_EQ(mode_of(root.drive_c("Tree/d_hers")), 0755u);
  EXPECT_EQ(mode_of(root.drive_c("Tree/d_hers/f")), 0777u);
  EXPECT_EQ(mode_of(root.drive_c("Tree/d_hers/g")), 0777u);
  EXPECT_EQ(mode_of(root.drive_c("Tree/e_mine/f")), 0755u);
}

// A file in the tree with a second name is what the walk changes wherever that name is: one a
// second uid linked in while her folder stood open may be a file of root's outside the tree. A
// file with more than one name that another uid could have linked (hers, or one its group or
// others may write: all the system lets her link) keeps its bits and fails the reset (5); a second
// name only root or its owner could give (a private file of ours), or a single name, is reset. The
// entry after it is reset all the same.
TEST(TreeReset, AFileAnotherUidCouldHaveLinkedInKeepsItsBits) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);
  const struct {
    const char* what;
    unsigned mode;
    bool hers;       // the file is the second uid's
    bool she_links;  // she gives it its name in the tree, else root does (or it has one name)
    bool two_names;
    unsigned after;
  } cases[] = {
      {"root's, others may write, she links it", 0606u, false, true, true, 0606u},
      {"hers, private, she links it", 0600u, true, true, true, 0600u},
      {"root's, its group alone may write, two names", 0660u, false, false, true, 0660u},
      {"root's, private, two names", 0600u, false, false, true, 0644u},
      {"root's, others may write, one name", 0606u, false, false, false, 0644u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::test::TempMachineRoot root;
    ASSERT_NO_FATAL_FAILURE(make_tree(root, {"Tree/shared", "Outside"}, {"Tree/shared/z_after"}));
    const fs::path victim = root.drive_c("Outside/victim");
    const fs::path named = root.drive_c("Tree/shared/b_named");
    qorv::test::write_file(victim.string(), "x");
    ASSERT_EQ(::chmod(victim.c_str(), c.mode), 0);
    if (c.hers) {
      ASSERT_EQ(::chown(victim.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
    }
    qorv::test::let_second_user_reach(root.path(), root.drive_c("Tree/shared"));
    qorv::test::let_second_user_reach(root.path(), root.drive_c("Outside"));
    if (c.she_links) {
      ASSERT_EQ(qorv::test::run_as_second_user([&] { return ::link(victim.c_str(), named.c_str()) == 0 ? 0 : 1; }), 0);
    } else if (c.two_names) {
      ASSERT_EQ(::link(victim.c_str(), named.c_str()), 0);
    } else {
      fs::rename(victim, named);
    }
    std::wstring tree = L"C:\\Tree";
    EXPECT_EQ(TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr, folder_acl.acl,
                                          nullptr, FALSE, nullptr, ProgressInvokeNever, nullptr),
              c.after == c.mode ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(mode_of(named), c.after);
    EXPECT_EQ(mode_of(root.drive_c("Tree/shared/z_after")), 0644u);
    EXPECT_EQ(mode_of(root.drive_c("Tree/shared")), 0755u);
  }
}

// A change of bits the system refuses fails the reset, never success: here the walk runs as a
// second uid, in a machine root of her own, over her tree, and what she may not change is root's.
// Root's folder as the item itself: refused with nothing changed, its record included. Root's file
// among her entries: that file keeps its bits, the walk goes on to the next and answers the error.
TEST(TreeReset, AChangeOfBitsTheSystemRefusesFailsTheReset) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);
  const struct {
    const char* what;
    const char* roots;  // the item that stays root's
    unsigned a_mode, b_mode;
  } cases[] = {{"the folder itself", "Tree", 0666, 0666}, {"an entry", "Tree/a_roots", 0666, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::test::TempMachineRoot root;
    ASSERT_NO_FATAL_FAILURE(make_tree(root, {"Tree"}, {"Tree/a_roots", "Tree/b_hers"}, true, c.roots));
    const int answer = qorv::test::run_as_second_user([&] {
      const std::wstring before = stored_sddl(L"C:\\Tree");
      std::wstring tree = L"C:\\Tree";
      const DWORD rc = TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr,
                                                   folder_acl.acl, nullptr, FALSE, nullptr, ProgressInvokeNever,
                                                   nullptr);
      // 0: refused (5) and, where the item itself was refused, its record as it was.
      if (rc != ERROR_ACCESS_DENIED) return rc == ERROR_SUCCESS ? 10 : 11;
      return c.roots == std::string("Tree") && stored_sddl(L"C:\\Tree") != before ? 12 : 0;
    });
    EXPECT_EQ(answer, 0) << "10: success answered, 12: the record written though the bits were refused";
    EXPECT_EQ(mode_of(root.drive_c("Tree/a_roots")), c.a_mode);
    EXPECT_EQ(mode_of(root.drive_c("Tree/b_hers")), c.b_mode);
  }
}

// What root changes in her folder "sub" while her walk is inside it (at its entry "a") fails her
// reset, never success: the walk runs as a second uid over her tree. Root takes the folder: its
// last change, its own bits once its entries are done, is refused. Root closes the folder to her:
// its next entry "b" cannot be opened and keeps its bits. The entry done before was reset.
TEST(TreeReset, AFolderChangedUnderTheWalkFailsTheReset) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root";
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);
  const struct {
    const char* what;
    int (*change)(const char* folder);
    unsigned b_mode;
  } cases[] = {
      {"root takes the folder", [](const char* folder) { return ::chown(folder, 0, 0); }, 0644u},
      {"root closes the folder to her", [](const char* folder) { return ::chmod(folder, 0); }, 0666u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::test::TempMachineRoot root;
    ASSERT_NO_FATAL_FAILURE(make_tree(root, {"Tree", "Tree/sub"}, {"Tree/sub/a", "Tree/sub/b"}, true));
    int inside[2], changed[2];  // the walk tells it is inside "sub"; root tells it changed "sub"
    ASSERT_EQ(::pipe2(inside, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(changed, O_CLOEXEC), 0);
    const pid_t child = qorv::test::start_as_second_user([&] {
      WalkSeen seen;
      seen.at = L"\\sub\\a";
      seen.plant = [&] {
        char c = 1;
        if (::write(inside[1], &c, 1) != 1 || ::read(changed[0], &c, 1) != 1) ::_exit(12);
      };
      std::wstring tree = L"C:\\Tree";
      const DWORD rc = TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr,
                                                   folder_acl.acl, nullptr, FALSE, on_progress,
                                                   ProgressInvokeEveryObject, &seen);
      return rc == ERROR_ACCESS_DENIED ? 0 : rc == ERROR_SUCCESS ? 10 : 11;
    });
    ::close(inside[1]);
    ::close(changed[0]);
    char byte = 0;
    const bool walk_inside = child > 0 && ::read(inside[0], &byte, 1) == 1;
    const bool done = walk_inside && c.change(root.drive_c("Tree/sub").c_str()) == 0;
    const bool told = walk_inside && ::write(changed[1], &byte, 1) == 1;  // she waits for it: no SIGPIPE
    ::close(changed[1]);
    ::close(inside[0]);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(walk_inside && done && told);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: success answered for a folder not reset";
    EXPECT_EQ(mode_of(root.drive_c("Tree/sub/a")), 0644u);
    EXPECT_EQ(mode_of(root.drive_c("Tree/sub/b")), c.b_mode);
  }
}

// A folder of ours whose bits the system refuses (here one made immutable) fails the reset and is
// not entered: what is in it keeps its bits, and the entries after it are still reset.
TEST(TreeReset, AFolderWhoseBitsAreRefusedIsNotEntered) {
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);
  qorv::test::TempMachineRoot root;
  make_tree(root, {"Tree", "Tree/a_locked"}, {"Tree/a_locked/f", "Tree/b"});
  const int locked = ::open(root.drive_c("Tree/a_locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  // Sets or clears the folder's immutable flag; false when this user or file system cannot.
  const auto immutable = [&](bool on) {
    int flags = 0;
    if (::ioctl(locked, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(locked, FS_IOC_SETFLAGS, &flags) == 0;
  };
  if (!immutable(true)) {
    ::close(locked);
    GTEST_SKIP() << "this user or file system cannot make a folder immutable";
  }
  std::wstring tree = L"C:\\Tree";
  const DWORD rc = TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr,
                                               folder_acl.acl, nullptr, FALSE, nullptr, ProgressInvokeNever, nullptr);
  EXPECT_TRUE(immutable(false));
  ::close(locked);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(mode_of(root.drive_c("Tree/a_locked")), 0777u);
  EXPECT_EQ(mode_of(root.drive_c("Tree/a_locked/f")), 0666u);
  EXPECT_EQ(mode_of(root.drive_c("Tree/b")), 0644u);
}

// A folder nested more than 256 levels below fails the reset, what lies under it as it was; at
// 256 levels everything is reset, an empty folder there too (nothing below it to refuse). The error
// answered is the first one met: past the bound, a folder another uid owns that the walk meets
// later does not change it.
TEST(TreeReset, AnEntryPastTheDepthBoundFailsTheResetAndIsLeftAsItWas) {
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);
  const struct {
    const char* what;
    int depth;        // the level of the deepest entry below the tree
    bool file;        // that entry is a file, else an empty folder
    bool hers_after;  // a folder of another uid after the chain ("z_hers"), failing the reset too
    DWORD answer;
    unsigned mode;  // the deepest entry's afterwards
  } cases[] = {
      {"a file at the bound", 256, true, false, ERROR_SUCCESS, 0644u},
      {"a file past the bound", 257, true, false, ERROR_FILENAME_EXCED_RANGE, 0666u},
      {"an empty folder at the bound", 256, false, false, ERROR_SUCCESS, 0755u},
      {"past the bound, then another uid's folder", 257, true, true, ERROR_FILENAME_EXCED_RANGE, 0666u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.hers_after && ::geteuid() != 0) continue;  // her folder needs root to be made
    qorv::test::TempMachineRoot root;
    fs::path folder = root.drive_c("Tree");
    for (int level = 1; level <= (c.file ? c.depth - 1 : c.depth); ++level) folder /= "d";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0777));
    fs::path deepest = folder;
    if (c.file) {
      deepest = folder / "f";
      qorv::test::write_file(deepest.string(), "x");
      fs::permissions(deepest, fs::perms(0666));
    }
    if (c.hers_after) {
      fs::create_directories(root.drive_c("Tree/z_hers"));
      ASSERT_EQ(::chown(root.drive_c("Tree/z_hers").c_str(), qorv::test::second_user_uid(),
                        qorv::test::second_user_gid()),
                0);
    }
    std::wstring tree = L"C:\\Tree";
    EXPECT_EQ(TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr, folder_acl.acl,
                                          nullptr, FALSE, nullptr, ProgressInvokeNever, nullptr),
              c.answer);
    EXPECT_EQ(mode_of(folder), 0755u);
    EXPECT_EQ(mode_of(deepest), c.mode);
  }
}

// A walk that runs out of descriptors never answers success: what it could not reach keeps its
// mode, and the caller knows the tree is not reset. With each number of descriptors to spare, from
// too few to begin to enough to run out listing or entering a folder deep down: once the walk was
// inside, the answer is ERROR_TOO_MANY_OPEN_FILES and the callback hears exactly once of the folder
// it could not list or enter; it never hears of the reset folder itself.
TEST(TreeReset, RunningOutOfDescriptorsMidWalkFailsTheReset) {
  const SddlAcl folder_acl(kFolderSddl);
  ASSERT_NE(folder_acl.acl, nullptr);
  for (rlim_t spare = 1; spare <= 13; ++spare) {
    SCOPED_TRACE(spare);
    qorv::test::TempMachineRoot root;
    fs::path deepest = root.drive_c("Tree");
    for (int level = 1; level < 40; ++level) deepest /= "d";
    qorv::test::create_folders(deepest);
    qorv::test::write_file((deepest / "f").string(), "x");
    fs::permissions(deepest / "f", fs::perms(0666));
    // The same calls once with descriptors to spare, so that what the child inherits has run them:
    // the undefined-behaviour sanitizer's first look at an object's type takes a pipe, which a child
    // out of descriptors cannot make, and it would report a sound object as invalid.
    fs::create_directories(root.drive_c("Warm/d"));
    std::wstring warm = L"C:\\Warm";
    WalkSeen warm_seen;
    ASSERT_EQ(TreeResetNamedSecurityInfoW(warm.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr, folder_acl.acl,
                                          nullptr, FALSE, on_progress, ProgressInvokeEveryObject, &warm_seen),
              static_cast<DWORD>(ERROR_SUCCESS));
    const pid_t child = ::fork();
    if (child == 0) {
      // `spare` descriptors free below the limit (those open above it take none): the walk holds
      // two per level.
      rlim_t open_now = 0;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open_now += entry.exists() ? 1 : 0;
      const rlimit limit{open_now + spare, open_now + spare};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
      WalkSeen seen;
      std::wstring tree = L"C:\\Tree";
      const DWORD rc = TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr,
                                                   folder_acl.acl, nullptr, FALSE, on_progress,
                                                   ProgressInvokeEveryObject, &seen);
      if (rc == ERROR_SUCCESS) ::_exit(1);
      const auto too_many = std::count_if(seen.names.begin(), seen.names.end(), [](const std::wstring& name) {
        return name.find(L" " + std::to_wstring(ERROR_TOO_MANY_OPEN_FILES) + L" ") != std::wstring::npos;
      });
      const bool told_of_the_folder = std::any_of(seen.names.begin(), seen.names.end(), [](const std::wstring& name) {
        return name.starts_with(L"C:\\Tree ");
      });
      if (told_of_the_folder) ::_exit(4);
      if (seen.names.empty()) ::_exit(0);  // refused before the walk began
      ::_exit(rc != ERROR_TOO_MANY_OPEN_FILES ? 2 : too_many != 1 ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: success answered for a tree not reset, 2: another error once inside, 4: the "
                                         "callback told of the folder itself, 5: not told once of the folder the walk "
                                         "could not list or enter";
    EXPECT_EQ(mode_of(root.drive_c("Tree/d")), 0755u);
    EXPECT_EQ(mode_of(deepest / "f"), 0666u);
  }
}

// What each entry below takes is what its own folder passes on: an entry for folders only reaches
// no file, and one that does not propagate reaches the first level only.
TEST(TreeReset, EachLevelTakesWhatItsOwnFolderPassesOn) {
  const struct {
    const wchar_t* sddl;
    unsigned t, a, a_f, a_b, a_b_g;
  } cases[] = {
      {L"D:P(A;OICI;FA;;;SY)(A;CI;0x1200a9;;;WD)", 0600, 0755, 0600, 0755, 0600},
      {L"D:P(A;OICI;FA;;;SY)(A;OICINP;0x1200a9;;;WD)", 0644, 0755, 0600, 0700, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utils::string::to_utf8(c.sddl));
    qorv::test::TempMachineRoot root;
    fs::create_directories(root.drive_c("Tree/a/b"));
    for (const char* file : {"Tree/t", "Tree/a/f", "Tree/a/b/g"}) qorv::test::write_file(root.drive_c(file).string(), "x");
    for (const char* item : {"Tree/t", "Tree/a", "Tree/a/b", "Tree/a/f", "Tree/a/b/g"})
      fs::permissions(root.drive_c(item), fs::perms(0666));
    const SddlAcl acl(c.sddl);
    ASSERT_NE(acl.acl, nullptr);
    std::wstring tree = L"C:\\Tree";
    ASSERT_EQ(TreeResetNamedSecurityInfoW(tree.data(), SE_FILE_OBJECT, kResetDacl, nullptr, nullptr, acl.acl, nullptr,
                                          FALSE, nullptr, ProgressInvokeNever, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(mode_of(root.drive_c("Tree/t")), c.t);
    EXPECT_EQ(mode_of(root.drive_c("Tree/a")), c.a);
    EXPECT_EQ(mode_of(root.drive_c("Tree/a/f")), c.a_f);
    EXPECT_EQ(mode_of(root.drive_c("Tree/a/b")), c.a_b);
    EXPECT_EQ(mode_of(root.drive_c("Tree/a/b/g")), c.a_b_g);
  }
}

}  // namespace
