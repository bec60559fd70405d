// The decryption stage of a capsule's transform chain: each block's IV and key.
#include "pipeline/capsule/decrypt_transfo.h"

#include <openssl/evp.h>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/pipeline_read_only_storage.h"
#include "utils/encoding/base64.h"

namespace qorv::pipeline {

namespace {
constexpr std::size_t kBlockSize = 1048576;
// Longer than GCM's default of 12, so the decryptor has to be told the length.
constexpr int kIvLength = 32;
constexpr int kPbkdf2Rounds = 1000;
}  // namespace

// PBKDF2 with HMAC-SHA-512, the key's name serving as salt: the same password and name give the
// same IV each time. A change to the rounds, digest or length gives another IV, and existing
// capsules would no longer decrypt.
std::string decrypt_transfo::derive_iv(const std::string& password, const std::string& key_name) {
  std::string iv(kIvLength, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(key_name.data()),
                        static_cast<int>(key_name.size()), kPbkdf2Rounds, EVP_sha512(), kIvLength,
                        reinterpret_cast<unsigned char*>(iv.data())) != 1)
    throw capsule_exception("Failed hmac");
  return iv;
}

decrypt_transfo::decrypt_transfo(const qorv::protocol::updates::Key& key, const std::string& password,
                                 std::shared_ptr<buffered_stream> upstream)
    : buffered_stream(kBlockSize), upstream_(std::move(upstream)) {
  if (key.version() != pipeline_read_only_storage::capsule_key_version) throw capsule_exception("Unsupported key version");
  const std::string iv = derive_iv(password, key.name());
  // The key travels as base64 text: 16 bytes make 24 characters, padding included.
  const auto decoded = utils::encoding::base64::decode(key.key(), utils::encoding::base64::kStandard);
  if (!decoded.ok) throw capsule_exception(utils::encoding::base64::to_string(decoded.error));
  // AES-128 reads exactly 16 key bytes; a shorter key would be read past its end.
  if (decoded.bytes.size() != 16) throw capsule_exception("Invalid key length");
  decryptor_.init(std::string(decoded.bytes.begin(), decoded.bytes.end()), iv, std::string());
}

// Pulls one upstream block and decrypts it into `buffer_`; at the upstream's end the buffer keeps
// its last block. The IV was set once, in the constructor, so blocks form one continuous stream
// and none may be skipped or repeated.
bool decrypt_transfo::next() {
  if (!upstream_->next()) return false;
  buffer_.resize(upstream_->size() + aes_gcm_decryptor::kSlack);
  // Cuts the buffer from its enlarged size back to the bytes produced: a block of 1048576 bytes
  // ends at 1048576, without the slack.
  buffer_.resize(decryptor_.update(upstream_->data(), upstream_->size(), buffer_.data()));
  return true;
}

}  // namespace qorv::pipeline
