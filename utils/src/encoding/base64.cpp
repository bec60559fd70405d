// Base64 decoding with typed errors.
#include "utils/encoding/base64.h"

namespace utils::encoding::base64 {
namespace {

// The last two values come from the variant, so one decoder serves alphabets that differ only in
// those characters. Valid values are 0 to 63, which lets the caller detect a bad character by its
// sign.
int value_of(char c, const Variant& variant) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == variant.value62) return 62;
  if (c == variant.value63) return 63;
  return -1;
}

// Starts from a fresh result, so bytes decoded before the error are not handed back with it.
DecodeResult failure(DecodeError error) {
  DecodeResult r;
  r.error = error;
  return r;
}

}  // namespace

DecodeResult decode(const std::string& text, const Variant& variant) {
  // Padding a copy lets unpadded text through: "QUI" is decoded as "QUI=". A single leftover
  // character becomes "Q===" and fails on its second position.
  std::string padded = text;
  while (padded.size() % 4 != 0) padded.push_back('=');
  DecodeResult result;
  result.bytes.reserve(padded.size() / 4 * 3);
  // How many bytes the latest group fell short of three. Each group overwrites it, so a shortfall
  // in an earlier group shows in the final sum: "QQ==QQ==" gives 2 bytes plus 2 missing, not 6.
  std::size_t missing = 0;
  for (std::size_t i = 0; i < padded.size(); i += 4) {
    const char c0 = padded[i], c1 = padded[i + 1], c2 = padded[i + 2], c3 = padded[i + 3];
    if (c0 == '=' || c1 == '=') return failure(DecodeError::PaddingInFirstTwo);
    const int v0 = value_of(c0, variant);
    const int v1 = value_of(c1, variant);
    if (v0 < 0 || v1 < 0) return failure(DecodeError::InvalidFirstTwo);
    // For "QUI=" the values are 16, 20 and 8: this byte is 64 | 1 = 65, 'A'.
    result.bytes.push_back(static_cast<std::uint8_t>((v0 << 2) | ((v1 >> 4) & 0x03)));
    missing = 2;
    if (c2 != '=') {
      const int v2 = value_of(c2, variant);
      if (v2 < 0) return failure(DecodeError::InvalidThird);
      // The mask drops the bits of v1 already used in the first byte: 320 | 2 = 322 becomes 66,
      // 'B'.
      result.bytes.push_back(static_cast<std::uint8_t>(((v1 << 4) | (v2 >> 2)) & 0xFF));
      missing = 1;
      if (c3 != '=') {
        const int v3 = value_of(c3, variant);
        if (v3 < 0) return failure(DecodeError::InvalidFourth);
        result.bytes.push_back(static_cast<std::uint8_t>(((v2 << 6) | v3) & 0xFF));
        missing = 0;
      }
    }
  }
  // A short group anywhere but at the end leaves fewer bytes than the length promises.
  if (result.bytes.size() + missing != padded.size() / 4 * 3) return failure(DecodeError::PaddingInMiddle);
  // Empty text also gets here, since no group runs and both sides of the check are 0.
  result.ok = true;
  return result;
}

std::string to_string(DecodeError error) {
  switch (error) {
    case DecodeError::LengthNotMultipleOf4: return "Invalid base64 sequence: length is not a multiple of 4.";
    case DecodeError::PaddingInFirstTwo: return "Invalid padding: padding characters found in the first two positions.";
    case DecodeError::InvalidFirstTwo: return "Invalid characters in the first two positions.";
    case DecodeError::InvalidThird: return "Invalid character in the third position.";
    case DecodeError::InvalidFourth: return "Invalid character in the fourth position.";
    case DecodeError::PaddingInMiddle: return "Invalid padding: padding characters in the middle.";
  }
  return "Unknown error";
}

}  // namespace utils::encoding::base64
