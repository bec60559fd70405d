// Version conditions: VerSetConditionMask and VerifyVersionInfoW over the machine's version.
#include "winapi/os_version.h"

#include <array>
#include <tuple>

#include "winapi/machine_root.h"

namespace {

// Bit positions of each type's 3-bit condition in the mask, as the platform lays them out.
int condition_shift(DWORD type) {
  // Matches only a type with exactly one of the low eight bits set: 0x2 is bit 1 and gives shift
  // 3, while 0x3 matches nothing and gives -1.
  for (int bit = 0; bit < 8; ++bit)
    if (type == (1u << bit)) return bit * 3;
  return -1;
}

// `type` must be a single flag, since the -1 for anything else is no valid shift count; the
// callers here pass one bit at a time.
BYTE condition_of(DWORDLONG mask, DWORD type) { return static_cast<BYTE>((mask >> condition_shift(type)) & 7); }

// Also takes tuples, which compare element by element from the left; a condition outside the five
// below fails the comparison.
template <typename T>
bool compare(T actual, T wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
  }
}

}  // namespace

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG condition_mask, DWORD type_mask, BYTE condition) {
  if (type_mask == 0) return condition_mask;
  for (int bit = 0; bit < 8; ++bit) {
    if (!(type_mask & (1u << bit))) continue;
    const int shift = bit * 3;
    // The type's old three bits are cleared first, so a later call replaces a condition instead of
    // mixing with it. Condition 3 for type 0x2 turns an empty mask into 3 << 3 = 0x18.
    condition_mask = (condition_mask & ~(ULONGLONG{7} << shift)) | (ULONGLONG{condition & 7u} << shift);
  }
  return condition_mask;
}

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD type_mask, DWORDLONG condition_mask) {
  if (info == nullptr || type_mask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A type asked for without a condition (its three bits are 0) is a caller's error, reported
  // before the machine is looked at.
  for (DWORD type = 1; type <= VER_PRODUCT_TYPE; type <<= 1) {
    if ((type_mask & type) && condition_of(condition_mask, type) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::uint32_t major = 10, minor = 0, build = 0;
  try {
    auto machine = qorv::winapi::current_machine_info();
    major = machine->os_major;
    minor = machine->os_minor;
    build = machine->os_build;
  } catch (const std::exception&) {
    // Kept apart from ERROR_OLD_WIN_VERSION, so a caller can tell an unreadable machine from a
    // version that does not match.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const WORD service_pack = 0;
  bool ok = true;
  // Major, minor and service pack form one version: the first that differs decides, under the
  // condition of the most significant type asked for.
  const DWORD version_types = type_mask & (VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR);
  if (version_types != 0) {
    const DWORD leading = (version_types & VER_MAJORVERSION)   ? VER_MAJORVERSION
                          : (version_types & VER_MINORVERSION) ? VER_MINORVERSION
                                                               : VER_SERVICEPACKMAJOR;
    const BYTE condition = condition_of(condition_mask, leading);
    // Parts not asked for become 0 on both sides and so never decide. Machine 10.0 against a
    // wanted 6.1 passes VER_GREATER_EQUAL, because 10 > 6 settles it before the minors are
    // compared.
    auto pick = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
      return std::make_tuple((version_types & VER_MAJORVERSION) ? a : 0, (version_types & VER_MINORVERSION) ? b : 0,
                             (version_types & VER_SERVICEPACKMAJOR) ? c : 0);
    };
    ok = compare(pick(major, minor, service_pack),
                 pick(info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor), condition);
  }
  // The build is judged alone under its own condition: a higher major version does not make up for
  // a build that fails.
  if (ok && (type_mask & VER_BUILDNUMBER))
    ok = compare<std::uint32_t>(build, info->dwBuildNumber, condition_of(condition_mask, VER_BUILDNUMBER));
  if (ok && (type_mask & VER_PLATFORMID))
    ok = compare<std::uint32_t>(2, info->dwPlatformId, condition_of(condition_mask, VER_PLATFORMID));
  if (ok && (type_mask & VER_SERVICEPACKMINOR))
    ok = compare<std::uint32_t>(0, info->wServicePackMinor, condition_of(condition_mask, VER_SERVICEPACKMINOR));
  if (!ok) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}
