#pragma once
// Version resources of executables and DLLs (winver.h): the VS_VERSIONINFO resource read from the
// resource section of the PE file itself (winapi/pe_resources.h), as the platform reads it.
//
// The block that GetFileVersionInfoW fills is this layer's own: the resource's bytes as stored
// (so the fixed file info and the translation table are the file's own bytes) followed by its
// texts as WCHAR strings, which VerQueryValueW points into. Callers treat it as opaque, as they
// must on the platform, and size it with GetFileVersionInfoSizeW.
//
// Failures set the last error: ERROR_FILE_NOT_FOUND (no such file), ERROR_BAD_EXE_FORMAT (no PE
// image, or a malformed resource tree), ERROR_RESOURCE_TYPE_NOT_FOUND (no version resource),
// ERROR_INVALID_DATA (a malformed version resource), ERROR_INSUFFICIENT_BUFFER (a block smaller
// than the size asked for; nothing is written).

#include <string>
#include <string_view>

#include "winapi/base.h"
#include "winapi/errors.h"

using PUINT = UINT*;

inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

// Bytes the block of the file's version resource needs; 0 on failure. `handle` is set to 0.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
// Fills `data` (at least the size above) with the block. `handle` is ignored.
BOOL WINAPI GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD bytes, LPVOID data);
// A value of the block by its path of keys, compared ignoring case: "\" gives the fixed file info
// (its size in bytes), "\VarFileInfo\Translation" the translation table (its size in bytes),
// "\StringFileInfo\<language><code page>\<name>" a text (WCHARs, with the terminator; 0 for an
// empty text). FALSE, with `buffer` null and `length` 0, when the path names no value.
BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length);

namespace qorv::winapi {
// The block GetFileVersionInfoW gives for a version resource; empty when it is malformed.
std::string version_info_block(std::string_view resource);
}  // namespace qorv::winapi
