#pragma once
// What tests of named kernel objects look at: the DACL an object was created with, as SDDL text,
// and a process that runs as a standard user.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "winapi/machine_root.h"

namespace qorv::test {

// The DACL of the object behind `object` as SDDL ("D:(A;;...)"), " (no DACL)" appended when it
// has none, or "error <n>" when GetSecurityInfo fails (5: the handle lacks READ_CONTROL).
inline std::wstring kernel_object_dacl(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  const DWORD rc = GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return L"error " + std::to_wstring(rc);
  LPWSTR text = nullptr;
  std::wstring result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  if (dacl == nullptr) result += L" (no DACL)";
  LocalFree(descriptor);
  return result;
}

// From now on (in the current machine root) this process runs unelevated and not as a service:
// neither SYSTEM nor an administrator, an interactive user.
inline void become_standard_user() {
  auto info = qorv::winapi::load_machine_info();
  info.elevated = false;
  info.service = false;
  qorv::winapi::save_machine_info(info);
}

}  // namespace qorv::test
