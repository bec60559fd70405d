#pragma once
// Mini-dumps, reached as the platform reaches them: DBGHELP.DLL loaded at run time
// (modules.h) and its MiniDumpWriteDump.
//
// The dump written here is a minimal MDMP file in the published minidump layout: the header, a
// stream directory, the system information, the process id (misc info) and the module list (every
// file mapped into the process, from /proc/<pid>/maps, named by its path in the drive form). It
// holds no memory, threads or exception record, whatever the type asks for.

#include "winapi/base.h"
#include "winapi/errors.h"

using MINIDUMP_TYPE = DWORD;
inline constexpr MINIDUMP_TYPE MiniDumpNormal = 0x00000000;
inline constexpr MINIDUMP_TYPE MiniDumpWithDataSegs = 0x00000001;
inline constexpr MINIDUMP_TYPE MiniDumpWithFullMemory = 0x00000002;
inline constexpr MINIDUMP_TYPE MiniDumpScanMemory = 0x00000010;
inline constexpr MINIDUMP_TYPE MiniDumpWithIndirectlyReferencedMemory = 0x00000040;

inline constexpr DWORD MINIDUMP_SIGNATURE = 0x504D444D;  // "MDMP"
inline constexpr DWORD MINIDUMP_VERSION = 42899;
inline constexpr DWORD ModuleListStream = 4;
inline constexpr DWORD SystemInfoStream = 7;
inline constexpr DWORD MiscInfoStream = 15;

struct MINIDUMP_EXCEPTION_INFORMATION;
struct MINIDUMP_USER_STREAM_INFORMATION;
struct MINIDUMP_CALLBACK_INFORMATION;
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;
using PMINIDUMP_USER_STREAM_INFORMATION = MINIDUMP_USER_STREAM_INFORMATION*;
using PMINIDUMP_CALLBACK_INFORMATION = MINIDUMP_CALLBACK_INFORMATION*;

// `process` is the current-process pseudo handle or a process handle; `file` a handle from
// CreateFileW opened for writing. FALSE with the last error when the process's modules cannot be
// read or the file cannot be written.
BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                              PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION user_streams,
                              PMINIDUMP_CALLBACK_INFORMATION callback);
using MiniDumpWriteDumpFunction = decltype(&MiniDumpWriteDump);
