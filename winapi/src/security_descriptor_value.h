#pragma once
// Security descriptors as plain values, with their SDDL text and binary forms. Internal to the
// stand-in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/security_descriptor.h"

namespace qorv::winapi::detail {

struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::string sid;  // binary SID
  bool operator==(const Ace&) const = default;
};

struct Descriptor {
  SECURITY_DESCRIPTOR_CONTROL control = 0;  // without SE_SELF_RELATIVE
  std::string owner, group;                 // binary SIDs, empty when absent
  bool dacl_present = false;
  bool dacl_null = false;  // present but null: no access control at all
  std::vector<Ace> dacl;
  bool sacl_present = false;
  std::vector<Ace> sacl;
};

// ERROR_SUCCESS, or the error of the platform's parser for text it refuses.
DWORD parse_sddl(std::wstring_view text, Descriptor& out);
std::wstring format_sddl(const Descriptor& descriptor, SECURITY_INFORMATION parts);

// The self-relative block (owner, group, SACL, DACL after the header).
std::string to_self_relative(const Descriptor& descriptor);
// Either form in memory; nothing when it is no valid descriptor. A self-relative one is read within
// its first `size` bytes (a stored copy passes its length; memory of a caller is trusted to hold
// what its offsets say, as on the platform).
std::optional<Descriptor> read_descriptor(const void* descriptor, size_t size = 65536);
// A copy kept in the store: only the self-relative form within exactly its bytes, since an
// absolute one would hold pointers read from the file.
std::optional<Descriptor> read_stored_descriptor(const std::string& bytes);
// A binary ACL in memory (its header's size bounds the read); nothing when malformed.
std::optional<std::vector<Ace>> read_acl(const void* acl);
std::string acl_bytes(const std::vector<Ace>& aces);

// The parts of `d` that `information` asks for, as a LocalAlloc'ed self-relative block in
// `descriptor`, and pointers into it for the parts wanted: what the Get*SecurityInfo calls answer.
DWORD hand_out_descriptor(Descriptor d, SECURITY_INFORMATION information, PSID* owner, PSID* group, PACL* dacl,
                          PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

// Whether a binary SID stands for every user: Everyone, Users, Authenticated Users or Interactive.
// What a descriptor grants these is what Linux grants other uids.
bool is_broad_trustee(const std::string& sid);

// A LocalAlloc'ed copy of bytes (freed with LocalFree).
void* local_copy(const std::string& bytes);

}  // namespace qorv::winapi::detail
