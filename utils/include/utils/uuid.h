#pragma once
// Version-4 UUIDs: generated from the kernel's random source, parsed from text, printed 8-4-4-4-12.

#include <array>
#include <cstdint>
#include <string>

namespace utils::uuid {

// 16 bytes in RFC 4122 order; all zero in a new object.
class Uuid {
 public:
  Uuid() = default;
  virtual ~Uuid() = default;
  Uuid(const Uuid&) = default;
  Uuid& operator=(const Uuid&) = default;

  // Lower-case text form, 36 characters.
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

  friend bool operator==(const Uuid& a, const Uuid& b) noexcept { return a.bytes_ == b.bytes_; }

 protected:
  std::array<std::uint8_t, 16> bytes_{};
};

class UuidV4 : public Uuid {
 public:
  // A new random UUID with the version (4) and RFC 4122 variant bits set.
  // Throws std::runtime_error("Failed to generate UUID V4") when no random bytes can be had.
  UuidV4();
  // The UUID spelt by `text`: 32 hex digits, hyphens anywhere are skipped, no braces. Throws
  // std::runtime_error("Bad string input for UUID creation: Too long or invalid char") or
  // ("... Too Short"). The bytes are taken as written; version and variant are not checked.
  explicit UuidV4(const std::string& text);
};

}  // namespace utils::uuid
