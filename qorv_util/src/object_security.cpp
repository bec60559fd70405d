// Security attributes for named kernel objects.
#include "object_security.h"

namespace qorv::util::detail {

// Builds the security attributes handed to a call that creates a named kernel object, with both
// constructors feeding one build step. Identities are allocated first, then put into an access
// list, which a descriptor inside the object points to. The object must therefore outlive the
// create call that uses its attributes.
ObjectSecurity::ObjectSecurity(DWORD full_access, DWORD group_rid, bool world, DWORD group_access) {
  build(full_access, &group_rid, world, group_access);
}

ObjectSecurity::ObjectSecurity(DWORD full_access) { build(full_access, nullptr, false, 0); }

void ObjectSecurity::build(DWORD full_access, const DWORD* group_rid, bool world, DWORD group_access) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY everyone = SECURITY_WORLD_SID_AUTHORITY;
  PSID system = nullptr, admins = nullptr, group = nullptr;
  // The chain stops at the first failure; ok_ then stays false and attributes() yields null.
  const bool sids = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
                    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                             0, 0, &admins) &&
                    (group_rid == nullptr ||
                     AllocateAndInitializeSid(world ? &everyone : &nt, 1, *group_rid, 0, 0, 0, 0, 0, 0, 0, &group));
  if (sids) {
    // 64 DWORDs make 256 bytes; the list header and three entries need 8 + 20 + 24 + 20 = 72.
    acl_.assign(64, 0);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION) &&
          AddAccessAllowedAce(acl, ACL_REVISION, full_access, system) &&
          AddAccessAllowedAce(acl, ACL_REVISION, full_access, admins) &&
          (group == nullptr || AddAccessAllowedAce(acl, ACL_REVISION, group_access, group)) &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
  }
  // Freed last because the entries hold copies of the SIDs. Those not allocated are still null.
  for (PSID sid : {system, admins, group})
    if (sid != nullptr) FreeSid(sid);
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

}  // namespace qorv::util::detail
