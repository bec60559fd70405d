#pragma once
// Process snapshots of this machine: the processes of the machine root in use (this process, and
// those whose environment names that root, or that name none and run a program from one of its
// drives; README.md, processes), in ascending id order. Another root's process is never listed,
// whatever its name. szExeFile is the file name of the process's image (a script's own name for a
// "#!" script), as the platform reports it. Fails with ERROR_PATH_NOT_FOUND when there is no usable
// machine root.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
inline constexpr DWORD TH32CS_SNAPALL = 0x0000000F;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// Fail with ERROR_BAD_LENGTH when dwSize is smaller than the record, ERROR_NO_MORE_FILES at the end.
BOOL WINAPI Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL WINAPI Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
