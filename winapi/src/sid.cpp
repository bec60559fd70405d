// SIDs in their binary and text forms.
#include "sid.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace qorv::winapi::detail {

namespace {
// No part may exceed the 48 bits of an authority: a larger number is no SID, and checked while it
// is read it can never wrap round to a small one.
constexpr unsigned long long kMaxPart = 0xFFFFFFFFFFFFull;
}  // namespace

// Splits the text at its dashes into numbers: the revision, the authority, then the
// sub-authorities. "S-1-5-32-544" gives 1, 5, 32, 544 and so 16 bytes: 01 02, 00 00 00 00 00 05,
// 20 00 00 00, 20 02 00 00.
std::string sid_from_text(std::wstring_view text) {
  if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return {};
  std::vector<unsigned long long> parts;
  size_t i = 2;
  // The bound includes text.size() so that a trailing dash, as in "S-1-5-", still yields an empty
  // part and is refused.
  while (i <= text.size()) {
    size_t end = text.find(L'-', i);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring_view part = text.substr(i, end - i);
    if (part.empty() || part.size() > 20) return {};
    unsigned long long value = 0;
    if (part.size() > 2 && part[0] == L'0' && (part[1] == L'x' || part[1] == L'X')) {
      for (wchar_t c : part.substr(2)) {
        int d = (c >= L'0' && c <= L'9') ? c - L'0' : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                : (c >= L'A' && c <= L'F') ? c - L'A' + 10 : -1;
        if (d < 0 || value > kMaxPart / 16) return {};
        value = value * 16 + static_cast<unsigned>(d);
      }
    } else {
      for (wchar_t c : part) {
        // The last digit can take a value up to 4 past kMaxPart; the range checks on the finished
        // parts refuse that.
        if (c < L'0' || c > L'9' || value > kMaxPart / 10) return {};
        value = value * 10 + static_cast<unsigned>(c - L'0');
      }
    }
    parts.push_back(value);
    i = end + 1;
    if (end == text.size()) break;
  }
  // Revision, authority, then 1..15 sub-authorities.
  if (parts.size() < 3 || parts.size() > 17 || parts[0] != 1 || parts[1] > 0xFFFFFFFFFFFFull) return {};
  std::string bytes;
  bytes += static_cast<char>(1);
  bytes += static_cast<char>(parts.size() - 2);
  // The authority goes highest byte first, the sub-authorities below lowest byte first.
  for (int shift = 40; shift >= 0; shift -= 8) bytes += static_cast<char>((parts[1] >> shift) & 0xFF);
  for (size_t k = 2; k < parts.size(); ++k) {
    if (parts[k] > 0xFFFFFFFFull) return {};
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((parts[k] >> shift) & 0xFF);
  }
  return bytes;
}

size_t sid_length(const void* sid) {
  if (sid == nullptr) return 0;
  const auto* b = static_cast<const unsigned char*>(sid);
  // A count of 0 passes here and gives 8, though sid_from_text wants at least one sub-authority.
  if (b[0] != 1 || b[1] > 15) return 0;
  return 8 + 4 * static_cast<size_t>(b[1]);
}

std::wstring sid_to_text(const void* sid) {
  if (sid_length(sid) == 0) return {};
  const auto* b = static_cast<const unsigned char*>(sid);
  unsigned long long authority = 0;
  for (int k = 0; k < 6; ++k) authority = (authority << 8) | b[2 + k];
  std::wstring out = L"S-1-";
  // An authority of 2^32 or more is written as 0x and 12 hex digits, a form sid_from_text reads
  // back.
  if (authority >= (1ull << 32)) {
    wchar_t hex[20];
    std::swprintf(hex, 20, L"0x%012llX", authority);
    out += hex;
  } else {
    out += std::to_wstring(authority);
  }
  for (int k = 0; k < b[1]; ++k) {
    const unsigned char* p = b + 8 + 4 * k;
    // The top byte is widened before its shift, since 0x80 or more shifted by 24 does not fit a
    // signed int.
    unsigned long value = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned long>(p[3]) << 24);
    out += L"-" + std::to_wstring(value);
  }
  return out;
}

// Null when the allocation fails; for empty bytes malloc(0) may also give null.
void* sid_copy(const std::string& bytes) {
  void* out = std::malloc(bytes.size());
  if (out) std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

}  // namespace qorv::winapi::detail
