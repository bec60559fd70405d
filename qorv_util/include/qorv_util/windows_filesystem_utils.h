#pragma once
// File-system security of the util library: folders given a security descriptor from SDDL text,
// the fixed descriptor of the product's secured folders, and a rename confined to a root folder.
// Nothing keeps state between calls; everything runs on the calling thread. The SDDL functions
// report failure by their result after logging; safe_rename throws.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "filesystem/filesystem_error.h"
#include "filesystem/path.h"

namespace qorv::util::platform {

// Owner and group Administrators; a protected list: full access for Local System and
// Administrators, read-and-execute for Users; every entry inherited by files and folders.
extern const wchar_t* const kSecureFolderSddl;

// Creates the folder (its parent must exist, the folder must not) with the fixed descriptor.
// `error`, when given, is cleared on success and otherwise holds the platform error of the failing
// call (183 already exists, 3 missing parent, ...) in the system category.
bool create_secure_folder(const std::string& path, std::error_code* error = nullptr);
// Gives the existing folder and everything below it the fixed descriptor; explicit entries below
// are dropped. The folder is opened from the drive's root down first (open_settled_folder): a link
// on the way or in its place, a folder that is not private to this user or root, or one in a
// parent where another user may move names, is refused (logged, false) before anything in it is
// read or changed.
bool secure_existing_path(const std::string& path);

// Renames `from` to `to` when neither `from` nor `root` is a link and `to` lies in `root` (the
// root itself or below it, the resolved paths compared exactly). The name that was checked, the
// canonical destination, is the one renamed to; an existing destination is replaced only with
// `replace_existing`, and then a link there is refused too.
// Throws qorv::filesystem::filesystem_error; nothing changes on disk unless the rename succeeds.
void safe_rename(const qorv::filesystem::path& from, const qorv::filesystem::path& to,
                 const qorv::filesystem::path& root, bool replace_existing = false);

namespace win_security {

// Applies the SDDL text's owner, group and access list to the object and resets everything below.
bool apply_sddl_security(const std::wstring& object, const std::wstring& sddl);
// Creates one folder with the SDDL text's descriptor; missing parents are not made.
bool create_folder_with_sddl(const std::wstring& folder, const std::wstring& sddl);

// An owned SID (FreeSid) and the access entries of a secured temporary folder.
struct sid_deleter {
  void operator()(void* sid) const;
};
using owned_sid = std::unique_ptr<void, sid_deleter>;
using access_entries = std::vector<std::pair<std::uint32_t, owned_sid>>;
struct acl_deleter {
  void operator()(void* acl) const;
};
using owned_acl = std::unique_ptr<void, acl_deleter>;

// Throw std::runtime_error on failure.
owned_sid make_sid(const unsigned char (&authority)[6], const std::vector<std::uint32_t>& sub_authorities);
owned_acl make_acl(const access_entries& entries);
// Local System and Administrators: generic all; Everyone: generic read and execute.
access_entries temp_dir_access_entries();

}  // namespace win_security
}  // namespace qorv::util::platform
