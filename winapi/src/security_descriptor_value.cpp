// Security descriptors as plain values, with their SDDL text and binary forms.
#include "security_descriptor_value.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "sid.h"
#include "text.h"

namespace qorv::winapi::detail {
namespace {

struct Alias {
  const wchar_t* code;
  const wchar_t* sid;
};

// Machine-wide SID aliases; domain-relative ones (DA, DU, ...) have no domain here.
constexpr Alias kSidAliases[] = {
    {L"AN", L"S-1-5-7"},       {L"AO", L"S-1-5-32-548"}, {L"AU", L"S-1-5-11"},      {L"BA", L"S-1-5-32-544"},
    {L"BG", L"S-1-5-32-546"},  {L"BO", L"S-1-5-32-551"}, {L"BU", L"S-1-5-32-545"},  {L"CG", L"S-1-3-1"},
    {L"CO", L"S-1-3-0"},       {L"ED", L"S-1-5-9"},      {L"IU", L"S-1-5-4"},       {L"LS", L"S-1-5-19"},
    {L"NO", L"S-1-5-32-556"},  {L"NS", L"S-1-5-20"},     {L"NU", L"S-1-5-2"},       {L"OW", L"S-1-3-4"},
    {L"PO", L"S-1-5-32-550"},  {L"PS", L"S-1-5-10"},     {L"PU", L"S-1-5-32-547"},  {L"RC", L"S-1-5-12"},
    {L"RD", L"S-1-5-32-555"},  {L"RE", L"S-1-5-32-552"}, {L"RU", L"S-1-5-32-554"},  {L"SO", L"S-1-5-32-549"},
    {L"SU", L"S-1-5-6"},       {L"SY", L"S-1-5-18"},     {L"WD", L"S-1-1-0"},       {L"AC", L"S-1-15-2-1"},
    {L"LW", L"S-1-16-4096"},   {L"ME", L"S-1-16-8192"},  {L"HI", L"S-1-16-12288"},  {L"SI", L"S-1-16-16384"},
};
// These codes need a domain to become a SID, so parse_sid answers ERROR_NONE_MAPPED for them, the
// same answer a two-letter code found in neither table gets.
constexpr const wchar_t* kDomainAliases[] = {L"DA", L"DG", L"DU", L"DC", L"DD", L"CA", L"SA", L"EA",
                                             L"PA", L"LA", L"LG", L"RS", L"CN", L"AP", L"KA", L"EK"};

// One code of an ACE's rights field and the bits it stands for. KR and KX carry the same mask, and
// format_rights takes the first match, so 0x00020019 is written as KR whichever code it was read
// from.
struct Right {
  const wchar_t* code;
  DWORD mask;
};
// Whole-mask codes, written when a mask is exactly one of them.
constexpr Right kCombinedRights[] = {
    {L"FA", 0x001F01FF}, {L"FR", 0x00120089}, {L"FW", 0x00120116}, {L"FX", 0x001200A0},
    {L"KA", 0x000F003F}, {L"KR", 0x00020019}, {L"KW", 0x00020006}, {L"KX", 0x00020019},
};
// One-bit codes in ascending bit order, the order the platform writes them in.
constexpr Right kBitRights[] = {
    {L"CC", 0x1},        {L"DC", 0x2},        {L"LC", 0x4},        {L"SW", 0x8},        {L"RP", 0x10},
    {L"WP", 0x20},       {L"DT", 0x40},       {L"LO", 0x80},       {L"CR", 0x100},      {L"SD", 0x10000},
    {L"RC", 0x20000},    {L"WD", 0x40000},    {L"WO", 0x80000},    {L"GA", 0x10000000}, {L"GX", 0x20000000},
    {L"GW", 0x40000000}, {L"GR", 0x80000000},
};

struct Flag {
  const wchar_t* code;
  BYTE bit;
};
// The table's order is the order in which format_sddl writes flags, so flags 0x03 become OICI. The
// codes hold for the flags field alone: SA and FA also occur in other tables with other meanings.
constexpr Flag kAceFlags[] = {{L"OI", 0x01}, {L"CI", 0x02}, {L"NP", 0x04}, {L"IO", 0x08},
                              {L"ID", 0x10}, {L"SA", 0x40}, {L"FA", 0x80}};

struct AceType {
  const wchar_t* code;
  BYTE type;
};
// The numbers are the type bytes of the binary ACE. parse_acl_bytes refuses types above 2, and
// format_sddl relies on that when it writes everything that is neither 0 nor 1 as AU; a new type
// has to be added in all three places.
constexpr AceType kAceTypes[] = {{L"A", 0}, {L"D", 1}, {L"AU", 2}};

std::wstring upper(std::wstring_view text) { return upcase(text); }

// Two characters are taken as an alias in either case, and one that does not resolve gives
// ERROR_NONE_MAPPED. Text of another length must be a written-out SID, and fails with
// ERROR_INVALID_SID when sid_from_text returns nothing.
DWORD parse_sid(std::wstring_view text, std::string& out) {
  if (text.size() == 2) {
    const std::wstring code = upper(text);
    for (const auto& a : kSidAliases)
      if (code == a.code) {
        out = sid_from_text(a.sid);
        return ERROR_SUCCESS;
      }
    for (const auto* d : kDomainAliases)
      if (code == d) return ERROR_NONE_MAPPED;
    return ERROR_NONE_MAPPED;
  }
  out = sid_from_text(text);
  return out.empty() ? ERROR_INVALID_SID : ERROR_SUCCESS;
}

// Goes through the text form so that the alias table can be searched by plain comparison; a SID
// without an alias keeps its S-1-... text.
std::wstring format_sid(const std::string& sid) {
  std::wstring text = sid_to_text(sid.data());
  for (const auto& a : kSidAliases)
    if (text == a.sid) return a.code;
  return text;
}

// Takes either one hexadecimal number or a run of two-letter codes whose masks are OR-ed together:
// "0x3" and "CCDC" both give 3. Empty text is valid and gives a mask of 0.
DWORD parse_rights(std::wstring_view text, DWORD& mask) {
  mask = 0;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    unsigned long long value = 0;
    for (wchar_t c : text.substr(2)) {
      int d = (c >= L'0' && c <= L'9') ? c - L'0' : (c >= L'a' && c <= L'f') ? c - L'a' + 10
              : (c >= L'A' && c <= L'F') ? c - L'A' + 10 : -1;
      if (d < 0) return ERROR_INVALID_PARAMETER;
      value = value * 16 + static_cast<unsigned>(d);
      // Checked after each digit, so the 64-bit value cannot overflow however long the text is,
      // while leading zeros stay allowed.
      if (value > 0xFFFFFFFFull) return ERROR_INVALID_PARAMETER;
    }
    mask = static_cast<DWORD>(value);
    return ERROR_SUCCESS;
  }
  if (text.size() % 2 != 0) return ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::wstring code = upper(text.substr(i, 2));
    bool found = false;
    for (const auto& r : kCombinedRights)
      if (code == r.code) mask |= r.mask, found = true;
    for (const auto& r : kBitRights)
      if (!found && code == r.code) mask |= r.mask, found = true;
    if (!found) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// Prefers a whole-mask code, then a run of one-bit codes, then hex. 0x00120089 becomes FR and
// 0x30000 becomes SDRC, but 0x201 becomes "0x201" because no code covers bit 0x200.
std::wstring format_rights(DWORD mask) {
  for (const auto& r : kCombinedRights)
    if (mask == r.mask) return r.code;
  DWORD rest = mask;
  std::wstring out;
  for (const auto& r : kBitRights)
    if ((rest & r.mask) != 0) out += r.code, rest &= ~r.mask;
  // A bit left over means the codes would lose part of the mask, so the whole mask is written as
  // hex instead. A mask of 0 has no codes either and comes out as "0x0".
  if (rest == 0 && !out.empty()) return out;
  wchar_t hex[16];
  std::swprintf(hex, 16, L"0x%x", mask);
  return hex;
}

// Empty fields are kept, so n separators give n + 1 parts: "A;;FA;;;SY" yields A, empty, FA,
// empty, empty, SY. The views point into the caller's text and must not outlive it.
std::vector<std::wstring_view> split(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::wstring_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Reads the text between the parentheses: type, flags, rights, two GUID fields and the SID. Flags
// are OR-ed into `ace`, so the caller must pass a fresh one. On an error `ace` may be partly
// filled.
DWORD parse_ace(std::wstring_view body, Ace& ace) {
  auto fields = split(body, L';');
  if (fields.size() != 6) return ERROR_INVALID_PARAMETER;
  const std::wstring type = upper(fields[0]);
  bool known = false;
  for (const auto& t : kAceTypes)
    if (type == t.code) ace.type = t.type, known = true;
  if (!known) return ERROR_INVALID_PARAMETER;
  std::wstring_view flags = fields[1];
  if (flags.size() % 2 != 0) return ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i < flags.size(); i += 2) {
    const std::wstring code = upper(flags.substr(i, 2));
    bool found = false;
    for (const auto& f : kAceFlags)
      if (code == f.code) ace.flags |= f.bit, found = true;
    if (!found) return ERROR_INVALID_PARAMETER;
  }
  if (DWORD e = parse_rights(fields[2], ace.mask); e != ERROR_SUCCESS) return e;
  // Object GUIDs belong to object ACE types, which are not taken here.
  if (!fields[3].empty() || !fields[4].empty()) return ERROR_INVALID_PARAMETER;
  return parse_sid(fields[5], ace.sid);
}

// Flags and ACEs of a "D:" or "S:" part.
DWORD parse_acl(std::wstring_view text, SECURITY_DESCRIPTOR_CONTROL& control, bool is_dacl, bool& null_acl,
                std::vector<Ace>& aces) {
  size_t i = 0;
  while (i < text.size() && text[i] != L'(') {
    std::wstring_view rest = text.substr(i);
    if (rest.starts_with(L"NO_ACCESS_CONTROL")) {
      null_acl = true;
      i += 17;
    } else if (rest.starts_with(L"P")) {
      // The SACL's control bits each sit one bit above their DACL counterparts, here 0x2000
      // against SE_DACL_PROTECTED's 0x1000. One parser can therefore serve both lists, with
      // `is_dacl` choosing the bit.
      control |= is_dacl ? SE_DACL_PROTECTED : 0x2000;
      i += 1;
    } else if (rest.starts_with(L"AI")) {
      control |= is_dacl ? SE_DACL_AUTO_INHERITED : 0x0800;
      i += 2;
    } else if (rest.starts_with(L"AR")) {
      control |= is_dacl ? SE_DACL_AUTO_INHERIT_REQ : 0x0200;
      i += 2;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
  }
  while (i < text.size()) {
    if (text[i] != L'(') return ERROR_INVALID_PARAMETER;
    size_t close = text.find(L')', i);
    if (close == std::wstring_view::npos) return ERROR_INVALID_PARAMETER;
    Ace ace;
    if (DWORD e = parse_ace(text.substr(i + 1, close - i - 1), ace); e != ERROR_SUCCESS) return e;
    aces.push_back(ace);
    i = close + 1;
  }
  // A null ACL and a list of entries exclude each other, so text that gives both is refused.
  if (null_acl && !aces.empty()) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

void put16(std::string& out, size_t at, unsigned v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, size_t at, DWORD v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}
unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// The top byte is widened to DWORD before the shift, since as an int a byte of 0x80 or more would
// be shifted into the sign bit.
DWORD get32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// Copies the SID out of the buffer, or returns an empty string when it does not fit. Eight bytes
// are the fixed part of a SID and have to be there before sid_length may read them; the length it
// reports is then held against `available`.
std::string sid_at(const unsigned char* p, size_t available) {
  if (available < 8) return {};
  size_t length = sid_length(p);
  if (length == 0 || length > available) return {};
  return std::string(reinterpret_cast<const char*>(p), length);
}

// Walks a binary ACL: an 8-byte header with the total size at offset 2 and the entry count at
// offset 4, then the entries. `available` bounds the header's size, and that size bounds each
// entry. One bad entry rejects the whole list, so no caller sees a shortened ACL.
std::optional<std::vector<Ace>> parse_acl_bytes(const unsigned char* p, size_t available) {
  if (available < 8) return std::nullopt;
  const size_t size = get16(p + 2);
  const unsigned count = get16(p + 4);
  if ((p[0] != 2 && p[0] != 4) || size < 8 || size > available) return std::nullopt;
  std::vector<Ace> aces;
  size_t at = 8;
  for (unsigned k = 0; k < count; ++k) {
    if (at + 8 > size) return std::nullopt;
    const size_t ace_size = get16(p + at + 2);
    // An entry is 8 bytes of header and mask plus a SID of at least 8. The minimum also keeps the
    // walk moving forward, as an entry size of 0 would read the same entry again.
    if (ace_size < 16 || at + ace_size > size) return std::nullopt;
    Ace ace;
    ace.type = p[at];
    ace.flags = p[at + 1];
    ace.mask = get32(p + at + 4);
    ace.sid = sid_at(p + at + 8, ace_size - 8);
    if (ace.sid.empty() || ace.type > 2) return std::nullopt;
    aces.push_back(std::move(ace));
    at += ace_size;
  }
  return aces;
}

}  // namespace

// Splits the text into its O:, G:, D: and S: parts, which may come in any order but only once
// each. Empty text succeeds with an empty descriptor. `out` is reset first and filled along the
// way, so after an error it may hold the parts read so far.
DWORD parse_sddl(std::wstring_view text, Descriptor& out) {
  out = Descriptor{};
  std::wstring compact;
  for (wchar_t c : text)
    if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n') compact += c;
  std::wstring_view rest = compact;
  bool seen[4] = {};
  while (!rest.empty()) {
    if (rest.size() < 2 || rest[1] != L':') return ERROR_INVALID_PARAMETER;
    const wchar_t part = static_cast<wchar_t>(std::towupper(rest[0]));
    const int index = part == L'O' ? 0 : part == L'G' ? 1 : part == L'D' ? 2 : part == L'S' ? 3 : -1;
    if (index < 0 || seen[index]) return ERROR_INVALID_PARAMETER;
    seen[index] = true;
    rest.remove_prefix(2);
    // The part runs to the next "X:" outside parentheses.
    size_t end = 0;
    // Tracks parentheses so that a colon inside an ACE does not end the part. For "O:SYG:SY" the
    // text after "O:" is "SYG:SY"; the scan stops at index 2, where G is followed by a colon, and
    // leaves SY as the body.
    int depth = 0;
    while (end < rest.size()) {
      wchar_t c = rest[end];
      if (c == L'(') ++depth;
      else if (c == L')') --depth;
      else if (depth == 0 && end + 1 < rest.size() && rest[end + 1] == L':' && end > 0) break;
      ++end;
    }
    std::wstring_view body = rest.substr(0, end);
    rest.remove_prefix(end);
    if (index < 2) {
      std::string sid;
      if (body.empty()) return ERROR_INVALID_PARAMETER;
      if (DWORD e = parse_sid(body, sid); e != ERROR_SUCCESS) return e;
      (index == 0 ? out.owner : out.group) = sid;
    } else if (index == 2) {
      out.dacl_present = true;
      if (DWORD e = parse_acl(body, out.control, true, out.dacl_null, out.dacl); e != ERROR_SUCCESS) return e;
      out.control |= SE_DACL_PRESENT;
    } else {
      bool null_sacl = false;
      out.sacl_present = true;
      if (DWORD e = parse_acl(body, out.control, false, null_sacl, out.sacl); e != ERROR_SUCCESS) return e;
      out.control |= SE_SACL_PRESENT;
    }
  }
  return ERROR_SUCCESS;
}

// Writes a part only when `parts` asks for it and the descriptor has it, in the order owner,
// group, DACL, SACL.
std::wstring format_sddl(const Descriptor& d, SECURITY_INFORMATION parts) {
  std::wstring out;
  auto aces_text = [](const std::vector<Ace>& aces) {
    std::wstring text;
    for (const auto& ace : aces) {
      text += L'(';
      text += ace.type == 0 ? L"A" : ace.type == 1 ? L"D" : L"AU";
      text += L';';
      for (const auto& f : kAceFlags)
        if (ace.flags & f.bit) text += f.code;
      text += L';' + format_rights(ace.mask) + L";;;" + format_sid(ace.sid) + L')';
    }
    return text;
  };
  if ((parts & OWNER_SECURITY_INFORMATION) && !d.owner.empty()) out += L"O:" + format_sid(d.owner);
  if ((parts & GROUP_SECURITY_INFORMATION) && !d.group.empty()) out += L"G:" + format_sid(d.group);
  if ((parts & DACL_SECURITY_INFORMATION) && d.dacl_present) {
    out += L"D:";
    if (d.control & SE_DACL_PROTECTED) out += L"P";
    if (d.control & SE_DACL_AUTO_INHERIT_REQ) out += L"AR";
    if (d.control & SE_DACL_AUTO_INHERITED) out += L"AI";
    if (d.dacl_null) out += L"NO_ACCESS_CONTROL";
    out += aces_text(d.dacl);
  }
  if ((parts & SACL_SECURITY_INFORMATION) && d.sacl_present) out += L"S:" + aces_text(d.sacl);
  return out;
}

// Each entry takes 8 bytes plus its SID, so one ACE with a 12-byte SID gives an entry of 20 and an
// ACL of 28. Size and count are filled in last, when they are known. An empty list still gives the
// 8-byte header.
std::string acl_bytes(const std::vector<Ace>& aces) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(ACL_REVISION);
  for (const auto& ace : aces) {
    std::string entry(8, '\0');
    entry[0] = static_cast<char>(ace.type);
    entry[1] = static_cast<char>(ace.flags);
    put16(entry, 2, static_cast<unsigned>(8 + ace.sid.size()));
    put32(entry, 4, ace.mask);
    out += entry + ace.sid;
  }
  put16(out, 2, static_cast<unsigned>(out.size()));
  put16(out, 4, static_cast<unsigned>(aces.size()));
  return out;
}

// The header is 20 bytes, with the offsets of owner, group, SACL and DACL at 4, 8, 12 and 16. The
// presence bits follow the `dacl_present` and `sacl_present` fields, so callers need not set them
// in `control`.
std::string to_self_relative(const Descriptor& d) {
  std::string out(20, '\0');
  out[0] = 1;
  SECURITY_DESCRIPTOR_CONTROL control = d.control | SE_SELF_RELATIVE;
  if (d.dacl_present) control |= SE_DACL_PRESENT;
  if (d.sacl_present) control |= SE_SACL_PRESENT;
  put16(out, 2, control);
  // The offset has to be taken before the bytes are added, while the block's size is still where
  // they will start. With a 12-byte owner the owner lands at 20 and the group at 32. Absent parts
  // keep offset 0.
  auto append = [&out](size_t field, const std::string& bytes) {
    if (bytes.empty()) return;
    put32(out, field, static_cast<DWORD>(out.size()));
    out += bytes;
  };
  append(4, d.owner);
  append(8, d.group);
  if (d.sacl_present) append(12, acl_bytes(d.sacl));
  // A null DACL is the present bit with offset 0, while an empty one gets an offset to an ACL
  // without entries. The first restricts nothing and the second grants nothing, so they must not
  // be merged.
  if (d.dacl_present && !d.dacl_null) append(16, acl_bytes(d.dacl));
  return out;
}

std::optional<std::vector<Ace>> read_acl(const void* acl) {
  if (acl == nullptr) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(acl);
  return parse_acl_bytes(p, get16(p + 2));
}

// The control word tells the two forms apart: the self-relative one holds offsets into the block,
// the absolute one holds pointers. Both end in the same Descriptor with copied data, so the result
// does not depend on the source memory.
std::optional<Descriptor> read_descriptor(const void* descriptor, size_t size) {
  if (descriptor == nullptr || size < 4) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(descriptor);
  if (p[0] != 1) return std::nullopt;
  Descriptor d;
  const unsigned control = get16(p + 2);
  d.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(control & ~SE_SELF_RELATIVE);
  d.dacl_present = (control & SE_DACL_PRESENT) != 0;
  d.sacl_present = (control & SE_SACL_PRESENT) != 0;
  if (control & SE_SELF_RELATIVE) {
    if (size < 20) return std::nullopt;
    auto at = [&](size_t field) { return static_cast<size_t>(get32(p + field)); };
    // Offset 0 means the part is absent. Any other must point past the 20-byte header and inside
    // the block, which also keeps the `size - offset` subtractions below from wrapping.
    for (size_t field : {4, 8, 12, 16})
      if (at(field) != 0 && (at(field) < 20 || at(field) >= size)) return std::nullopt;
    if (at(4)) d.owner = sid_at(p + at(4), size - at(4));
    if (at(8)) d.group = sid_at(p + at(8), size - at(8));
    if ((at(4) && d.owner.empty()) || (at(8) && d.group.empty())) return std::nullopt;
    auto acl_at = [&](size_t offset) { return parse_acl_bytes(p + offset, size - offset); };
    if (d.dacl_present) {
      if (at(16) == 0) {
        d.dacl_null = true;
      } else {
        auto aces = acl_at(at(16));
        if (!aces) return std::nullopt;
        d.dacl = *aces;
      }
    }
    if (d.sacl_present && at(12)) {
      auto aces = acl_at(at(12));
      if (!aces) return std::nullopt;
      d.sacl = *aces;
    }
    return d;
  }
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  // An absolute descriptor gives no length for its SIDs, so the limit is the largest one possible:
  // 8 bytes plus 15 sub-authorities of 4 bytes, 68 in all.
  if (sd->Owner) d.owner = sid_at(static_cast<const unsigned char*>(sd->Owner), 68);
  if (sd->Group) d.group = sid_at(static_cast<const unsigned char*>(sd->Group), 68);
  if (d.dacl_present) {
    if (sd->Dacl == nullptr) {
      d.dacl_null = true;
    } else {
      auto aces = read_acl(sd->Dacl);
      if (!aces) return std::nullopt;
      d.dacl = *aces;
    }
  }
  if (d.sacl_present && sd->Sacl) {
    auto aces = read_acl(sd->Sacl);
    if (!aces) return std::nullopt;
    d.sacl = *aces;
  }
  return d;
}

std::optional<Descriptor> read_stored_descriptor(const std::string& bytes) {
  if (bytes.size() < 20) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if ((get16(p + 2) & SE_SELF_RELATIVE) == 0) return std::nullopt;
  return read_descriptor(p, bytes.size());
}

// LMEM_FIXED makes the returned handle the address itself, so it can be written to directly.
// Returns null when the allocation fails.
void* local_copy(const std::string& bytes) {
  void* out = LocalAlloc(LMEM_FIXED, bytes.size());
  if (out != nullptr) std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

bool is_broad_trustee(const std::string& sid) {
  const std::wstring text = sid_to_text(sid.data());
  return text == L"S-1-1-0" || text == L"S-1-5-32-545" || text == L"S-1-5-11" || text == L"S-1-5-4";
}

}  // namespace qorv::winapi::detail
