#pragma once
// What the descriptors' tests ask of an item: the descriptor the store answers for it, as SDDL
// text, and its mode bits.

#include <sys/stat.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

namespace qorv::winapi::test {

// The parts `information` names of what GetNamedSecurityInfoW answers, as SDDL; "error N" where it
// fails.
inline std::wstring stored_parts(const std::wstring& object, SECURITY_INFORMATION information) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(object.c_str(), SE_FILE_OBJECT, information, nullptr, nullptr, nullptr,
                                         nullptr, &sd);
  if (rc != ERROR_SUCCESS) return L"error " + std::to_wstring(rc);
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, information, &text, nullptr);
  std::wstring out = text ? text : L"";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

// The owner, group and access list GetNamedSecurityInfoW answers, as SDDL; "error N" where it fails.
inline std::wstring stored_sddl(const std::wstring& object) {
  return stored_parts(object, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
}

// The permission bits of the item itself (a link is not followed).
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A new folder made with the descriptor of an SDDL text.
inline bool make_folder_with(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  const bool made = CreateDirectoryW(path.c_str(), &sa);
  LocalFree(sd);
  return made;
}

}  // namespace qorv::winapi::test
