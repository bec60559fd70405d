#pragma once
// Files and folders opened by name: CreateFileW, CreateDirectoryW with a security descriptor, the
// information of an open file and its rename through the handle. ReadFile, WriteFile and
// CloseHandle (process.h, handles.h) work on these handles too.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"
#include "winapi/named_pipe.h"
#include "winapi/narrow_files.h"

inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileStandardInfo = 1, FileNameInfo = 2, FileRenameInfo = 3 };

// FileNameLength counts bytes: sizeof(WCHAR) per character, as every W call here does.
struct FILE_RENAME_INFO {
  union {
    BOOLEAN ReplaceIfExists;
    DWORD Flags;
  };
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

// Regular files, and folders with FILE_FLAG_BACKUP_SEMANTICS. With FILE_FLAG_OPEN_REPARSE_POINT a
// link as the last component is opened itself (its attributes carry FILE_ATTRIBUTE_REPARSE_POINT)
// and never followed. Pipe paths ("\\.\pipe\...") go to CreateFileA.
HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD creation, DWORD flags, HANDLE template_file);
// Missing parents are not made (ERROR_PATH_NOT_FOUND); an existing item, a link included, fails
// with ERROR_ALREADY_EXISTS. A descriptor in `attributes` is kept and applied (security_descriptor.h);
// when it cannot be, the new folder is removed again and the call fails.
BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
// Only FileRenameInfo: renames the very item the handle opened (the name it was opened by must
// still lead to it, else ERROR_ACCESS_DENIED), never following a link at the destination;
// without ReplaceIfExists an existing destination fails with ERROR_ALREADY_EXISTS.
BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS information_class, LPVOID information,
                                       DWORD bytes);

namespace qorv::winapi {

// The descriptor of a file handle of this table, still owned by the handle; -1 otherwise.
int file_descriptor(HANDLE file);

}  // namespace qorv::winapi
