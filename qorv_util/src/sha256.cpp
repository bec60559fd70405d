// The SHA-256 digest of bytes as hexadecimal text.
#include "qorv_util/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qorv::util {

std::string sha256_hex(const std::string& bytes) {
  // Fetched once: the one-shot SHA256() looks the algorithm up again on every call, which costs
  // more than hashing a path (the installer hashes one a file).
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, md, nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace qorv::util
