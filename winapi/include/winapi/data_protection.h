#pragma once
// The data protection calls. A blob is sealed with AES-256-GCM under a key of its scope: the
// machine's (<root>/secrets/machine.key, with CRYPTPROTECT_LOCAL_MACHINE) or the user's (in the
// profile of the user the calling thread acts as), made on first use (mode 0600). The blob keeps
// the description and the scope; entropy takes part in the seal. A blob of another user, of the
// other scope, with other entropy or changed in any byte is refused (ERROR_INVALID_DATA).
// Output data is freed with LocalFree, as the description is.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;
using PDATA_BLOB = DATA_BLOB*;
struct CRYPTPROTECT_PROMPTSTRUCT;

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
inline constexpr DWORD CRYPTPROTECT_AUDIT = 0x10;

BOOL WINAPI CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                             CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);
BOOL WINAPI CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                               CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);
