#pragma once
// Base64 decoding with typed errors. There is no encoder: the code base only reads base64.

#include <cstdint>
#include <string>
#include <vector>

namespace utils::encoding::base64 {

// Alphabet variant: the padding character, the character for 62, the character for 63. Decoding
// reads only the last two; padding is always '='.
struct Variant {
  char padding;
  char value62;
  char value63;
};
inline constexpr Variant kStandard{'=', '+', '/'};
inline constexpr Variant kUrlSafe{'=', '-', '_'};

enum class DecodeError : int {
  LengthNotMultipleOf4 = 0,  // kept for its message; decode pads short input instead
  PaddingInFirstTwo = 1,
  InvalidFirstTwo = 2,
  InvalidThird = 3,
  InvalidFourth = 4,
  PaddingInMiddle = 5,
};

// Either the decoded bytes or the first fault found.
struct DecodeResult {
  bool ok = false;
  std::vector<std::uint8_t> bytes;
  DecodeError error = DecodeError::LengthNotMultipleOf4;
};

// Decodes `text`; missing trailing padding is accepted. Never throws for bad input.
DecodeResult decode(const std::string& text, const Variant& variant = kStandard);

// The message of an error ("Unknown error" for a value outside the table).
std::string to_string(DecodeError error);

}  // namespace utils::encoding::base64
