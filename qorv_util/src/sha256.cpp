// The SHA-256 digest of bytes as hexadecimal text.
#include "qorv_util/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace qorv::util {

std::string sha256_hex(const std::string& bytes) {
  // Fetched once, and a context kept by each thread: the one-shot SHA256() looks the algorithm up
  // again on every call and EVP_Digest makes and frees a context, either costing more than hashing
  // a path (the installer hashes one a file).
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const bool hashed = md != nullptr && context != nullptr && EVP_DigestInit_ex2(context.get(), md, nullptr) == 1 &&
                      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
                      EVP_DigestFinal_ex(context.get(), digest, nullptr) == 1;
  if (!hashed) SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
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
