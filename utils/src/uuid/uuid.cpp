// Version-4 UUIDs: generated from the kernel's random source, parsed and printed.
#include "utils/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace utils::uuid {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens
    // make the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return out;
}

UuidV4::UuidV4() {
  std::size_t filled = 0;
  while (filled < bytes_.size()) {
    const ssize_t got = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
    if (got < 0) {
      // A signal arrived before any bytes were delivered; ask again for the rest.
      if (errno == EINTR) continue;
      throw std::runtime_error("Failed to generate UUID V4");
    }
    filled += static_cast<std::size_t>(got);
  }
  // Keeps the low four random bits and fixes the high ones: 0xAB becomes 0x4B.
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

// Hyphens are skipped wherever they stand, and the version and variant bits are not checked, so
// any 32 hex digits are accepted.
UuidV4::UuidV4(const std::string& text) {
  std::size_t filled = 0;
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    // Once all 16 bytes are filled, a further digit counts as invalid too.
    const int v = filled < bytes_.size() ? hex_value(c) : -1;
    if (v < 0) throw std::runtime_error("Bad string input for UUID creation: Too long or invalid char");
    if (high < 0) {
      high = v;
    } else {
      bytes_[filled++] = static_cast<std::uint8_t>(high * 16 + v);
      high = -1;
    }
  }
  // Also catches an odd digit count: 31 digits fill 15 bytes and leave one half unused.
  if (filled < bytes_.size()) throw std::runtime_error("Bad string input for UUID creation: Too Short");
}

}  // namespace utils::uuid
