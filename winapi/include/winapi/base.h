/*
 * Gives the other winapi headers their integer names, pointer aliases, handle types and common
 * constants. The integers come from the fixed-width standard types, so LONG and ULONG stay 32 bits
 * even where the compiler's long has 64. HKEY, HWND and HINSTANCE point to different structs that
 * are only declared, so the compiler refuses to mix them up. HANDLE is a plain void pointer and
 * accepts any of them.
 */
#pragma once
// Basic types and constants of the platform, with its names and sizes where they matter for data
// (DWORD 32 bits, WORD 16 bits). WCHAR is wchar_t: 4 bytes, UTF-32 here, so byte counts of the W
// calls count 4 bytes per character.

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define CONST const

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using INT = int;
using BOOL = int;
using BOOLEAN = std::uint8_t;
using CHAR = char;
using UCHAR = unsigned char;
using WCHAR = wchar_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORDLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using QWORD = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using LSTATUS = LONG;
using REGSAM = DWORD;
using ACCESS_MASK = DWORD;
using LCID = DWORD;
using GEOID = LONG;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PBOOL = BOOL*;
using LPBOOL = BOOL*;
using PHANDLE = void**;
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;
using PWCHAR = wchar_t*;
using LPWCH = wchar_t*;
using LPCWCH = const wchar_t*;

using HANDLE = void*;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HLOCAL = HANDLE;
using HGLOBAL = HANDLE;

#ifndef MAX_PATH
// Counts characters, terminator included. A WCHAR buffer of this length takes 1040 bytes here.
#define MAX_PATH 260
#endif

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Result codes of the COM-style calls.
inline constexpr HRESULT S_OK = 0;
// A success code, since it is not negative: SUCCEEDED is true for it, and a caller who must tell
// it from S_OK has to compare the value.
inline constexpr HRESULT S_FALSE = 1;
// The top bit marks a failure. The cast turns the unsigned literal into a negative number, which
// is what FAILED looks for.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  // Puts the low 16 bits of the error under facility 7 and sets the failure bit: 5 becomes
  // 0x80070005, the same value as E_ACCESSDENIED. Zero stays zero, so success is not turned into a
  // failure.
  return error == 0 ? 0 : static_cast<HRESULT>((error & 0x0000FFFF) | (7 << 16) | 0x80000000);
}

// The members add up to 16 bytes without padding: 4 + 2 + 2 + 8.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// One 64-bit count of 100-nanosecond steps since 1601, split in two halves. Join them with a
// shift, high half first; the struct is aligned for 32 bits only, so a cast to a 64-bit pointer
// may be misaligned.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Generic and standard access rights.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
// The four rights DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together; STANDARD_RIGHTS_ALL
// adds SYNCHRONIZE.
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// The read, write and execute sets have the same value, so a mask cannot show which of them was
// asked for.
inline constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
