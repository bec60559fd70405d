#pragma once
// The process environment through the platform's calls. Names are matched case-insensitively
// when no exact match exists, as the platform does; the text is UTF-8 in the Linux environment.

#include "winapi/base.h"
#include "winapi/errors.h"

// Characters written without the terminator; when the buffer is too small, the characters needed
// with the terminator; 0 with ERROR_ENVVAR_NOT_FOUND when the variable is missing.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD buffer_chars);
// A null value removes the variable.
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// The environment block: "NAME=value" entries each ended by NUL, then one more NUL. Freed with
// FreeEnvironmentStringsW.
LPWCH WINAPI GetEnvironmentStringsW();
BOOL WINAPI FreeEnvironmentStringsW(LPWCH block);
