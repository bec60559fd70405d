// File-system security of the util library: secured folders and a rename confined to a root.
#include "qorv_util/windows_filesystem_utils.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <stdexcept>

#include "constants/secured_folder.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::util::platform {

namespace fs = qorv::filesystem;

const wchar_t* const kSecureFolderSddl = constants::secured_folder::sddl;

namespace {

struct local_deleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using local_descriptor = std::unique_ptr<void, local_deleter>;

// Closes a file handle on every way out of safe_rename.
class handle_holder {
 public:
  explicit handle_holder(HANDLE handle) : handle_(handle) {}
  ~handle_holder() {
    if (valid()) CloseHandle(handle_);
  }
  handle_holder(const handle_holder&) = delete;
  handle_holder& operator=(const handle_holder&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// What stood at a secured folder's name and was not private is moved aside under this mark.
const char* const kAsideMark = ".untrusted-";

std::error_code system_error(DWORD error) { return qorv::filesystem::platform_error(error); }
std::error_code not_permitted() { return {1, std::generic_category()}; }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The destination is the root itself or lies below it. Both are resolved, so they are compared
// exactly: a name differing only in case is another folder on this file system.
bool within_root(const std::wstring& root, const std::wstring& to) {
  std::wstring r = root;
  const std::wstring& t = to;
  while (r.size() > 1 && is_separator(r.back())) r.pop_back();
  if (t.size() < r.size() || t.compare(0, r.size(), r) != 0) return false;
  return t.size() == r.size() || is_separator(t[r.size()]) || is_separator(r.back());
}

// The SDDL text's owner, group and access list given to `object`, and everything below it reset:
// through `held` (the folder opened as `object`) when given, walking from it without looking a
// path up again; else by the name.
bool apply_sddl(const std::wstring& object, const std::wstring& sddl, const fs::folder_handle* held) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    const DWORD error = GetLastError();
    QORV_LOG_ERROR("Cannot apply security with ssdl. Invalid SSDL! Object: '%s'. Error code: %d. SSDL: '%s'\n",
                   to_utf8(object).c_str(), static_cast<int>(error), to_utf8(sddl).c_str());
    return false;
  }
  local_descriptor descriptor(raw);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr, group = nullptr;
  const bool read = GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) &&
                    GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) &&
                    GetSecurityDescriptorGroup(descriptor.get(), &group, &defaulted);
  if (!read || !present) {
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    QORV_LOG_ERROR(
        "Cannot apply security with ssdl. Failed during extracting security info from descriptor!Object: %s. Error "
        "code: %d. SSDL: '%s'. Dacl present: %d\n",
        to_utf8(object).c_str(), static_cast<int>(error), to_utf8(sddl).c_str(), present ? 1 : 0);
    return false;
  }
  std::wstring name(object);
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD rc = held != nullptr ? qorv::winapi::tree_reset_held_folder(held->get(), name.c_str(), parts, owner,
                                                                          group, dacl, FALSE, nullptr,
                                                                          ProgressInvokeNever, nullptr)
                                   : TreeResetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, parts, owner, group,
                                                                 dacl, nullptr, FALSE, nullptr, ProgressInvokeNever,
                                                                 nullptr);
  if (rc != ERROR_SUCCESS) {
    QORV_LOG_ERROR("Cannot apply security with ssdl. Failed during setting a security!Object: %s. Error code: %d. "
                   "SSDL: '%s'\n",
                   to_utf8(object).c_str(), static_cast<int>(rc), to_utf8(sddl).c_str());
    SetLastError(rc);
    return false;
  }
  return true;
}

// The folder made as the file layer's private folder (take_private_folder_at: the parent opened
// without following anything, whatever another user keeps at the name moved aside unread, the name
// taken in one rename) and then given the SDDL text's descriptor. ERROR_SUCCESS, or the error of
// the failing step: an invalid SDDL before anything is made, 3 for a missing parent, 183 when a
// private folder of this user or root's already stands at the name (it is not made here, so it is
// left as it is).
DWORD create_folder(const std::wstring& folder, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    const DWORD error = GetLastError();
    QORV_LOG_ERROR("Cannot create folder with ssdl. Invalid SSDL! Folder: '%s'. Error code: %d. SSDL: '%s'\n",
                   to_utf8(folder).c_str(), static_cast<int>(error), to_utf8(sddl).c_str());
    return error;
  }
  LocalFree(raw);
  const fs::path target(folder);
  std::error_code ec;
  const fs::folder_handle parent = fs::open_folder_no_follow(target.parent_path(), ec);
  bool made = false;
  std::string aside;
  const fs::folder_handle taken =
      parent ? fs::take_private_folder_at(parent.get(), target.filename().string(), kAsideMark,
                                          made, aside, ec)
             : fs::folder_handle();
  DWORD error = ERROR_SUCCESS;
  if (!parent) error = ec.value() == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : static_cast<DWORD>(ec.value());
  else if (!taken) error = static_cast<DWORD>(ec.value());
  else if (!made) error = ERROR_ALREADY_EXISTS;
  if (error != ERROR_SUCCESS) {
    QORV_LOG_ERROR("Cannot create folder with ssdl. Folder: %s. Error code: %d\n", to_utf8(folder).c_str(),
                   static_cast<int>(error));
    return error;
  }
  if (!aside.empty())
    QORV_LOG_WARN("What stood at folder %s was not a private folder: moved aside as %s", to_utf8(folder).c_str(),
                  aside.c_str());
  // Only this user or root can have put anything at the name since: the descriptor goes to the
  // folder just made. One that cannot get it goes.
  if (!apply_sddl(folder, sddl, &taken)) {
    error = GetLastError();
    std::error_code ignored;
    parent.remove_all(target.filename().string(), ignored);
    return error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error;
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace win_security {

bool apply_sddl_security(const std::wstring& object, const std::wstring& sddl) {
  return apply_sddl(object, sddl, nullptr);
}

bool create_folder_with_sddl(const std::wstring& folder, const std::wstring& sddl) {
  const DWORD error = create_folder(folder, sddl);
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

void sid_deleter::operator()(void* sid) const { FreeSid(sid); }
void acl_deleter::operator()(void* acl) const { LocalFree(acl); }

owned_sid make_sid(const unsigned char (&authority)[6], const std::vector<std::uint32_t>& sub_authorities) {
  if (sub_authorities.size() > 8) throw std::runtime_error("Can't create sid, too many sub-authorities");
  SID_IDENTIFIER_AUTHORITY id{};
  for (int i = 0; i < 6; ++i) id.Value[i] = authority[i];
  DWORD s[8] = {};
  for (size_t i = 0; i < sub_authorities.size(); ++i) s[i] = sub_authorities[i];
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&id, static_cast<BYTE>(sub_authorities.size()), s[0], s[1], s[2], s[3], s[4], s[5],
                                s[6], s[7], &sid))
    throw std::runtime_error("Can't create sid from AllocateAndInitializeSid");
  return owned_sid(sid);
}

owned_acl make_acl(const access_entries& entries) {
  std::vector<EXPLICIT_ACCESS_W> records(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPLICIT_ACCESS_W& e = records[i];
    e.grfAccessPermissions = entries[i].first;
    e.grfAccessMode = SET_ACCESS;
    e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    e.Trustee.pMultipleTrustee = nullptr;
    e.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
    e.Trustee.ptstrName = static_cast<LPWSTR>(entries[i].second.get());
  }
  PACL acl = nullptr;
  if (SetEntriesInAclW(static_cast<ULONG>(records.size()), records.data(), nullptr, &acl) != ERROR_SUCCESS)
    throw std::runtime_error("Can't create acl from SetEntriesInAcl");
  return owned_acl(acl);
}

access_entries temp_dir_access_entries() {
  static const unsigned char nt[6] = {0, 0, 0, 0, 0, 5};
  static const unsigned char world[6] = {0, 0, 0, 0, 0, 1};
  access_entries entries;
  entries.emplace_back(0x10000000u, make_sid(nt, {18}));
  entries.emplace_back(0x10000000u, make_sid(nt, {32, 544}));
  entries.emplace_back(0xA0000000u, make_sid(world, {0}));
  return entries;
}

}  // namespace win_security

bool create_secure_folder(const std::string& path, std::error_code* error) {
  const DWORD rc = create_folder(fs::path(path).wstring(), kSecureFolderSddl);
  if (error != nullptr) *error = rc == ERROR_SUCCESS ? std::error_code() : system_error(rc);
  return rc == ERROR_SUCCESS;
}

bool secure_existing_path(const std::string& path) {
  const fs::path target(path);
  std::error_code ec;
  // Held from the drive's root down before anything in it is read: a folder another user made or
  // may write, or one whose name she may move, is refused as it is, never made the product's.
  const fs::folder_handle held = fs::open_settled_folder(target, ec);
  if (!held) {
    QORV_LOG_ERROR("Cannot secure folder %s: it is not the product's own (%d)", path.c_str(), ec.value());
    return false;
  }
  if (!apply_sddl(target.wstring(), kSecureFolderSddl, &held)) return false;
  // Nobody but root or this user can have moved the name meanwhile; that the folder secured is the
  // one held is checked all the same.
  const fs::folder_handle secured = fs::open_folder_no_follow(target, ec);
  if (!secured || !fs::same_folder(held, secured)) {
    QORV_LOG_ERROR("Cannot secure folder %s: another folder took its name", path.c_str());
    return false;
  }
  return true;
}

void safe_rename(const fs::path& from, const fs::path& to, const fs::path& root, bool replace_existing) {
  if (from.empty() || to.empty() || root.empty())
    throw fs::filesystem_error("Paths cannot be empty", from, to, std::make_error_code(std::errc::invalid_argument));

  constexpr DWORD kOpenLinkItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  handle_holder root_handle(CreateFileW(root.c_str(), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, kOpenLinkItself, nullptr));
  if (!root_handle.valid()) throw fs::filesystem_error("Cannot open root path", root, system_error(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(root_handle.get(), &info))
    throw fs::filesystem_error("Failed to get file information", root, system_error(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    throw fs::filesystem_error("Rejected: symlink/junction root path", root, not_permitted());

  handle_holder source(CreateFileW(from.c_str(), 0xC0010100, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, kOpenLinkItself, nullptr));
  if (!source.valid()) throw fs::filesystem_error("Cannot open source", from, system_error(GetLastError()));
  // Without the source's attributes a link could pass for a file: that is a refusal too.
  if (!GetFileInformationByHandle(source.get(), &info))
    throw fs::filesystem_error("Failed to get file information", from, system_error(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    throw fs::filesystem_error("Rejected: symlink/junction", from, not_permitted());

  // Replacing resolves nothing through a link at the destination: its target is not ours to take.
  if (replace_existing && fs::is_reparse_point(to))
    throw fs::filesystem_error("Rejected: symlink/junction", from, to, not_permitted());

  const fs::path canonical_root = fs::canonical(root);
  const fs::path canonical_to = fs::weakly_canonical(to);
  if (!within_root(canonical_root.wstring(), canonical_to.wstring()))
    throw fs::filesystem_error("Out of root path", canonical_root, canonical_to, not_permitted());

  // The destination that was checked is the one renamed to.
  const std::wstring& target = canonical_to.wstring();
  std::vector<unsigned char> block(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(WCHAR), 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
  rename->ReplaceIfExists = replace_existing ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::copy(target.begin(), target.end(), rename->FileName);
  if (!SetFileInformationByHandle(source.get(), FileRenameInfo, rename, static_cast<DWORD>(block.size())))
    throw fs::filesystem_error("Rename failed", from, to, system_error(GetLastError()));
}

}  // namespace qorv::util::platform
