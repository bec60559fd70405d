#pragma once
// Access-control lists in the platform's binary form (ACL header, then ACEs each with header,
// mask and SID). Named objects accept a descriptor holding one and keep it; access is not checked
// against it here (every process of a machine root may open a named object).

#include "winapi/security.h"

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};

inline constexpr DWORD ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;

// `bytes` must hold the header and every ACE to be added.
BOOL WINAPI InitializeAcl(PACL acl, DWORD bytes, DWORD revision);
// Appends an allow entry; ERROR_ALLOTTED_SPACE_EXCEEDED (1344) when the list has no room.
BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
// The ACE at `index`, pointing into the list.
BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace);
