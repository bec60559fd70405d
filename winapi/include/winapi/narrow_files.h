#pragma once
// The narrow (ANSI) file calls: text is UTF-8 here, where the platform uses the code page. Paths
// are mapped as in winapi/path_mapping.h; names match case-insensitively, as on the platform.

#include <cstdio>

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"
#include "winapi/named_pipe.h"

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// The user's temporary folder in Windows form with a trailing backslash (TMP, TEMP, TMPDIR, else
// /tmp; a Linux folder outside the root shows as Z:\...). Answers the characters written without
// the terminator, or when the buffer is too small the room needed with it; 0 on failure.
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer);
// Files of one folder whose names match the last element of `pattern` ("*" any run, "?" one
// character, case-insensitive). "." and ".." are not reported. ERROR_FILE_NOT_FOUND when nothing
// matches, ERROR_PATH_NOT_FOUND without the folder; ERROR_NO_MORE_FILES at the end.
HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL WINAPI FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL WINAPI FindClose(HANDLE find);
// Deletes a file (not a folder: ERROR_ACCESS_DENIED).
BOOL WINAPI DeleteFileA(LPCSTR path);
BOOL WINAPI CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size);

// The C runtime's shared open. Text mode ("t", the default without "b") writes "\n" as "\r\n"
// and reads "\r\n" as "\n"; "N" (not inherited) is the default here; "x" with "w" makes a new file only
// (an existing name, a link included, fails). Every share mode lets
// others in (Linux has no share modes).
inline constexpr int _SH_DENYRW = 0x10;
inline constexpr int _SH_DENYWR = 0x20;
inline constexpr int _SH_DENYRD = 0x30;
inline constexpr int _SH_DENYNO = 0x40;
std::FILE* _fsopen(const char* path, const char* mode, int share);
