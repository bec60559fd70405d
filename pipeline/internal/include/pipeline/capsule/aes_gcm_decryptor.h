#pragma once
// qorv::pipeline::aes_gcm_decryptor: AES-128-GCM decryption without the tag. The protocol carries
// no tag, so every byte given is ciphertext and nothing is authenticated here; integrity rests on
// the signature or MAC checks that callers run before anything is decrypted. One thread at a time.

#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qorv::pipeline {

class aes_gcm_decryptor {
 public:
  aes_gcm_decryptor() = default;
  ~aes_gcm_decryptor();
  aes_gcm_decryptor(const aes_gcm_decryptor&) = delete;
  aes_gcm_decryptor& operator=(const aes_gcm_decryptor&) = delete;

  // Sets up the cipher with a 16-byte key and an IV of any length OpenSSL takes (32 bytes for
  // capsules). `extra` is kept, never used. evp_exception on failure; "Invalid key length" for a
  // key of another length, which OpenSSL would otherwise read past.
  void init(const std::string& key, const std::string& iv, const std::string& extra);

  // Decrypts the next bytes of the stream; evp_exception "Failed to update decryption!".
  std::vector<std::uint8_t> update(const std::vector<std::uint8_t>& input);
  std::string update(const std::string& input);
  // Decrypts `size` bytes into `out`, which has room for `size` + 16; returns the bytes written.
  std::size_t update(const std::uint8_t* input, std::size_t size, std::uint8_t* out);
  static constexpr std::size_t kSlack = 16;  // room past the input a call may use

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::string key_;
  std::string iv_;
  std::string extra_;
};

}  // namespace qorv::pipeline
