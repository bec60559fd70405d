#pragma once
// Shell file operations over the mapped paths: copy (a folder's content with "src\*", overwriting
// files and merging folders), move, delete of whole trees (never to a recycle bin), rename; and the
// shell's command-line split.

#include "winapi/base.h"
#include "winapi/errors.h"

inline constexpr UINT FO_MOVE = 0x0001;
inline constexpr UINT FO_COPY = 0x0002;
inline constexpr UINT FO_DELETE = 0x0003;
inline constexpr UINT FO_RENAME = 0x0004;

using FILEOP_FLAGS = WORD;
inline constexpr FILEOP_FLAGS FOF_MULTIDESTFILES = 0x0001;
inline constexpr FILEOP_FLAGS FOF_SILENT = 0x0004;
inline constexpr FILEOP_FLAGS FOF_RENAMEONCOLLISION = 0x0008;
inline constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x0010;
inline constexpr FILEOP_FLAGS FOF_ALLOWUNDO = 0x0040;
inline constexpr FILEOP_FLAGS FOF_FILESONLY = 0x0080;
inline constexpr FILEOP_FLAGS FOF_SIMPLEPROGRESS = 0x0100;
inline constexpr FILEOP_FLAGS FOF_NOCONFIRMMKDIR = 0x0200;
inline constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x0400;
inline constexpr FILEOP_FLAGS FOF_NO_UI = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_NOCONFIRMMKDIR;

// Answers of SHFileOperationW besides the platform error numbers.
inline constexpr int DE_SAMEFILE = 0x71;
inline constexpr int DE_DESTSUBTREE = 0x76;
inline constexpr int DE_INVALIDFILES = 0x7C;

using PCZZWSTR = const wchar_t*;

struct SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  PCZZWSTR pFrom;  // NUL-separated list ended by two NULs; the last component may hold * and ?
  PCZZWSTR pTo;    // the same form; one destination unless FOF_MULTIDESTFILES
  FILEOP_FLAGS fFlags;
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  PCWSTR lpszProgressTitle;
};
using LPSHFILEOPSTRUCTW = SHFILEOPSTRUCTW*;

// 0 on success; else a platform error number (2 source missing, 5 access denied, 87 a bad request)
// or a DE_* answer. Nothing asks the user anything.
int WINAPI SHFileOperationW(LPSHFILEOPSTRUCTW operation);

// Splits a command line by the platform's rules into one LocalAlloc'ed block (free it with
// LocalFree); an empty line gives this program's path alone.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR command_line, int* count);

// The file-name part of a path (after the last \ or /), a pointer into the text.
LPWSTR WINAPI PathFindFileNameW(LPCWSTR path);

// An indirect string ("@{...}") resolved from the package catalogue's table (see packages.h).
// S_OK with the text; a string the table lacks answers HRESULT_FROM_WIN32(ERROR_MRM_NAMED_RESOURCE_NOT_FOUND);
// a text longer than `chars` - 1 answers HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
inline constexpr DWORD ERROR_MRM_NAMED_RESOURCE_NOT_FOUND = 15013;
HRESULT WINAPI SHLoadIndirectString(PCWSTR source, PWSTR out, UINT chars, void** reserved);
