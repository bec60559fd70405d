#pragma once
// Access-control lists in the platform's binary form (ACL header, then ACEs each with header,
// mask and SID). Named objects accept a descriptor holding one and keep it; access is not checked
// against it here (every process of a machine root may open a named object).

#include "winapi/security.h"
#include "winapi/security_descriptor.h"

// `bytes` must hold the header and every ACE to be added.
BOOL WINAPI InitializeAcl(PACL acl, DWORD bytes, DWORD revision);
// Appends an allow entry; ERROR_ALLOTTED_SPACE_EXCEEDED (1344) when the list has no room.
BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
// GetAce is declared with the descriptor calls.

// Fills a trustee that names `sid` (the SID is referred to, not copied).
void WINAPI BuildTrusteeWithSidW(TRUSTEE_W* trustee, PSID sid);
