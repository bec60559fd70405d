#pragma once
// Security attributes for named kernel objects: SYSTEM and Administrators get full access, one
// further group the rights given, or no one else (instead of a null DACL, which lets anyone do
// anything).

#include <windows.h>

#include <vector>

namespace qorv::util::detail {

class ObjectSecurity {
 public:
  // `group_rid`: a well-known group under the NT authority (SECURITY_INTERACTIVE_RID ...), or
  // SECURITY_WORLD_RID with `world` set for Everyone.
  ObjectSecurity(DWORD full_access, DWORD group_rid, bool world, DWORD group_access);
  // SYSTEM and Administrators only.
  explicit ObjectSecurity(DWORD full_access);
  ObjectSecurity(const ObjectSecurity&) = delete;
  ObjectSecurity& operator=(const ObjectSecurity&) = delete;

  // Null when the descriptor could not be built.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  void build(DWORD full_access, const DWORD* group_rid, bool world, DWORD group_access);

  bool ok_ = false;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  std::vector<DWORD> acl_;  // DWORD-aligned storage of the list
};

}  // namespace qorv::util::detail
