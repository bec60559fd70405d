#pragma once
// SID text forms. The strings come back in memory freed with LocalFree.
#include "winapi/security.h"
#include "winapi/security_descriptor.h"

BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
