// Access-control lists in the platform's binary form.
#include "winapi/acl.h"

#include <cstring>

namespace {
// Lays out an ACL in a buffer the caller supplies: a header, then entries packed back to back.
// InitializeAcl must run first, since AddAccessAllowedAce relies on its AceCount and AclSize to
// find the end of the list and the room left.
constexpr DWORD kAllottedSpaceExceeded = 1344;
}

BOOL WINAPI InitializeAcl(PACL acl, DWORD bytes, DWORD revision) {
  if (acl == nullptr || bytes < sizeof(ACL) || bytes > 0xFFFF || (revision != 2 && revision != 4)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = static_cast<BYTE>(revision);
  // The size is rounded down to a multiple of four, so 30 bytes become 28.
  acl->AclSize = static_cast<WORD>(bytes & ~3u);
  return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  if (acl == nullptr || sid == nullptr || !IsValidSid(sid) || revision < 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Find the end of the entries already there.
  BYTE* end = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) end += reinterpret_cast<ACE_HEADER*>(end)->AceSize;
  const DWORD sid_bytes = GetLengthSid(sid);
  // Rounded up to four bytes: a 12-byte SID gives 4 + 4 + 12 = 20, already a multiple.
  const DWORD ace_bytes = (sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sid_bytes + 3) & ~3u;
  if (end + ace_bytes > reinterpret_cast<BYTE*>(acl) + acl->AclSize) {
    SetLastError(kAllottedSpaceExceeded);
    return FALSE;
  }
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(end);
  std::memset(ace, 0, ace_bytes);
  ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
  ace->Header.AceSize = static_cast<WORD>(ace_bytes);
  ace->Mask = mask;
  std::memcpy(&ace->SidStart, sid, sid_bytes);
  ++acl->AceCount;
  return TRUE;
}

