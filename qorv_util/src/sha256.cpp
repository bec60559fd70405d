// The SHA-256 digest of bytes, and as hexadecimal text.
#include "qorv_util/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace qorv::util {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  // Fetched once, and a context kept by each thread: the one-shot SHA256() looks the algorithm up
  // again on every call and EVP_Digest makes and frees a context, either costing more than hashing
  // a path (the installer hashes one a file).
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 32> digest{};
  static_assert(sizeof digest == SHA256_DIGEST_LENGTH);
  const bool hashed = md != nullptr && context != nullptr && EVP_DigestInit_ex2(context.get(), md, nullptr) == 1 &&
                      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
                      EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) == 1;
  if (!hashed) SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string hex_of(const std::array<std::uint8_t, 32>& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex(const std::string& bytes) { return hex_of(sha256(bytes)); }

}  // namespace qorv::util
