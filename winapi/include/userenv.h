#pragma once
// Environment blocks of a user: the user's own variables (USERNAME, USERPROFILE, APPDATA, ...) in
// Windows form, PATH of this process so that Linux programs run, and with `inherit` this process's
// variables under them. The block is wide (CREATE_UNICODE_ENVIRONMENT).
#include "winapi/security.h"

BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment);
// The user's profile folder in Windows form; `chars` as for GetUserNameW.
BOOL WINAPI GetUserProfileDirectoryW(HANDLE token, LPWSTR folder, LPDWORD chars);
