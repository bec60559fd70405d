/*
 * Answers whether the system is at least a given Windows version by filling a version record and
 * letting VerifyVersionInfoW compare it. The named helpers only supply the numbers.
 */
#pragma once
// The version helpers the platform's SDK gives as inline functions over VerifyVersionInfoW.
#include "winapi/os_version.h"

inline bool IsWindowsVersionOrGreater(WORD major, WORD minor, WORD service_pack_major) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = service_pack_major;
  // Each call adds a greater-or-equal condition for one field to the mask from the call inside it.
  // The fields named here must match the flags passed below.
  const DWORDLONG mask = VerSetConditionMask(
      VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), VER_MINORVERSION,
                          VER_GREATER_EQUAL),
      VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}
inline bool IsWindows7OrGreater() { return IsWindowsVersionOrGreater(6, 1, 0); }
inline bool IsWindows8OrGreater() { return IsWindowsVersionOrGreater(6, 2, 0); }
inline bool IsWindows8Point1OrGreater() { return IsWindowsVersionOrGreater(6, 3, 0); }
inline bool IsWindows10OrGreater() { return IsWindowsVersionOrGreater(10, 0, 0); }
