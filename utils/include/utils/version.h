#pragma once
// Dotted version texts with optional pre-release ("-label") and build ("+label") parts:
// up to four numeric components of 0..65535, leading zeros allowed.

#include <cstdint>
#include <string>

namespace utils::version {

// Which outcomes of compare(a, b) satisfies() accepts.
enum ComparisonMask : std::uint8_t {
  Smaller = 1,
  Equal = 2,
  Greater = 4,
  AtLeast = Equal | Greater,
};

// Four decimal components joined by ".", then "-" and the lower-cased pre-release label and "+"
// and the lower-cased build label when present; "" gives "0.0.0.0". Throws std::invalid_argument
// "Invalid version format (<text>)" for a malformed text and "Invalid version format (<digits>),
// component outside acceptable range!" for a component above 65535; a component beyond 32 bits
// throws std::out_of_range instead (as decimal conversion does).
std::string normalize(const std::string& text);

// 1 when a > b, -1 when a < b, 0 when equal. Components compare numerically; then the
// pre-release labels and then the build labels compare as plain lower-cased text, an empty label
// being the smallest (so 1.0 < 1.0-beta). Throws as normalize().
std::int8_t compare(const std::string& a, const std::string& b);

// True when the outcome of compare(a, b) is one that `mask` accepts.
bool satisfies(const std::string& a, const ComparisonMask& mask, const std::string& b);

}  // namespace utils::version
