/*
 * Hashes a byte string in one call and spells the digest as 64 lowercase hex digits.
 */
#include "util/sha256.h"

#include <openssl/sha.h>

namespace qorv::util {

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    // High half first: 0xAF becomes "a", then "f".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace qorv::util
