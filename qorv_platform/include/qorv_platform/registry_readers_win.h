#pragma once
// Readers of one registry value named by a text path ("HKEY_LOCAL_MACHINE\SOFTWARE\..."): the
// path's first element, followed by a backslash, names the root. Results travel as Expected: the
// value, or an Error whose code is the registry call's status (0 for a path without a root).
// No state; any thread.

#include <cstdint>
#include <string>

#include <winreg.h>

#include "utils/expected.h"

namespace qorv::platform {

// The root key, or null; `sub_key` (UTF-16) is written only when a root was found.
HKEY getRegistryRoot(const std::string& path, std::wstring* sub_key = nullptr);

// A 32-bit value. `extra_access` is added to KEY_READ (KEY_WOW64_32KEY: the 32-bit view).
Expected<std::uint32_t> getRegistryDword(const std::string& path, const std::wstring& value_name,
                                         std::uint32_t extra_access = 0);
// A REG_SZ value of any length, without its terminator.
Expected<std::string> getRegistryString(const std::string& path, const std::wstring& value_name,
                                        std::uint32_t extra_access = 0);

}  // namespace qorv::platform
