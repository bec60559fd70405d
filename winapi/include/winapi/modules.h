#pragma once
// Modules loaded at run time. No code is loaded here: a module is an entry of a small table of the
// stand-in's own functions by module and name (kernel32.dll's geo calls, ...); any other module or
// name is "not found" (ERROR_MOD_NOT_FOUND 126, ERROR_PROC_NOT_FOUND 127). Module names compare
// case-insensitively, with or without ".dll" and a folder. Each load counts a reference that
// FreeLibrary drops.

#include "winapi/base.h"
#include "winapi/errors.h"

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

using FARPROC = void (*)();

// `file` must be null.
HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
HMODULE WINAPI LoadLibraryW(LPCWSTR name);
// A loaded module by name without counting a reference; null when not loaded.
HMODULE WINAPI GetModuleHandleW(LPCWSTR name);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
BOOL WINAPI FreeLibrary(HMODULE module);
