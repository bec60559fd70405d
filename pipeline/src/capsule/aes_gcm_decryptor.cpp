// AES-128-GCM decryption without the tag, for the capsule transform chain.
#include "pipeline/capsule/aes_gcm_decryptor.h"

#include <openssl/evp.h>

#include <algorithm>

#include "pipeline/capsule/capsule_exceptions.h"

namespace qorv::pipeline {

namespace {
constexpr std::size_t kAes128KeyLength = 16;
}

aes_gcm_decryptor::~aes_gcm_decryptor() { EVP_CIPHER_CTX_free(ctx_); }

// May be called again to start a new stream: the old context is freed first, and freeing a null
// one does nothing. The order of the steps below matters, since each relies on what the one before
// has set in the context.
void aes_gcm_decryptor::init(const std::string& key, const std::string& iv, const std::string& extra) {
  key_ = key;
  iv_ = iv;
  extra_ = extra;
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) throw evp_exception("Failed to allocate cipher context!");
  if (key_.size() != kAes128KeyLength) throw evp_exception("Invalid key length");
  // Chooses the cipher alone, with no key or IV yet. The IV's length must be known before its
  // bytes are read, and GCM otherwise assumes 12, while decrypt_transfo passes 32.
  if (EVP_DecryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1)
    throw evp_exception("Failed to initialize AES_GCM module.");
  if (iv_.empty() ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_.size()), nullptr) != 1)
    throw evp_exception("Failed to set IV length.");
  // The null cipher keeps the one chosen above.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         reinterpret_cast<const unsigned char*>(iv_.data())) != 1)
    throw evp_exception("Failed to set KEY and IV.");
}

// The counter runs on from call to call, so a stream's pieces must come in order, cut anywhere.
// `out` needs room for `size` bytes, as GCM gives one byte out for each byte in.
std::size_t aes_gcm_decryptor::update(const std::uint8_t* input, std::size_t size, std::uint8_t* out) {
  if (ctx_ == nullptr) throw evp_exception("Failed to update decryption!");
  // EVP takes int lengths: decrypt in pieces that fit.
  constexpr std::size_t kPiece = 1u << 30;
  std::size_t done = 0;
  std::size_t produced = 0;
  // 2.5 GiB goes through as 1, 1 and 0.5 GiB. An empty input still makes one call, with length 0,
  // and the break below ends it.
  while (done < size || (size == 0 && done == 0)) {
    const std::size_t n = std::min(kPiece, size - done);
    int outl = 0;
    if (EVP_DecryptUpdate(ctx_, out + produced, &outl, input + done, static_cast<int>(n)) != 1)
      throw evp_exception("Failed to update decryption!");
    produced += static_cast<std::size_t>(outl);
    done += n;
    if (size == 0) break;
  }
  return produced;
}

std::vector<std::uint8_t> aes_gcm_decryptor::update(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out(input.size() + kSlack);
  out.resize(update(input.data(), input.size(), out.data()));
  return out;
}

std::string aes_gcm_decryptor::update(const std::string& input) {
  std::string out(input.size() + kSlack, '\0');
  out.resize(update(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                    reinterpret_cast<std::uint8_t*>(out.data())));
  return out;
}

}  // namespace qorv::pipeline
