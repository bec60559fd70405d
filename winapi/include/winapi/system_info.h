#pragma once
// The machine's identity from machine.json: computer name, Windows folders, the volume serial of
// drive C:, the user's region; the processors this process may run on.

#include "winapi/base.h"
#include "winapi/errors.h"

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// Only the current process (GetCurrentProcess()): a bit per processor it may run on (the first 64),
// and a bit per processor of the machine.
BOOL WINAPI GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask, DWORD_PTR* system_mask);
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;

// `size`: in, the buffer's room in characters; out, the characters written without the terminator,
// or when the buffer is too small (ERROR_BUFFER_OVERFLOW) the room needed with it.
BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size);
// Characters written without the terminator; when the buffer is too small, the room needed.
UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
// For a drive root ("C:\"): the serial of C: is machine.json's; another drive answers when its
// folder exists below the root (serial derived from the letter), else ERROR_PATH_NOT_FOUND. The
// file system is named "NTFS". Any out-argument may be null.
BOOL WINAPI GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size, LPDWORD serial,
                                  LPDWORD max_component_length, LPDWORD file_system_flags, LPWSTR file_system_name,
                                  DWORD file_system_name_size);

// The user's region. GetUserDefaultGeoName answers the characters with the terminator (the room
// needed when `buffer` is null or too small, then 0 with ERROR_INSUFFICIENT_BUFFER).
inline constexpr DWORD GEOCLASS_NATION = 16;
inline constexpr DWORD GEO_ISO2 = 4;
inline constexpr DWORD GEO_NAME = 17;
int WINAPI GetUserDefaultGeoName(LPWSTR buffer, int chars);
// `location` is a geo name; GEO_ISO2 and GEO_NAME answer it upper-cased when it is the machine's region.
int WINAPI GetGeoInfoEx(PCWSTR location, DWORD geo_type, PWSTR data, int chars);
GEOID WINAPI GetUserGeoID(DWORD geo_class);
