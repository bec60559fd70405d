#pragma once
// qorv::pipeline::decrypt_transfo: the decryption stage of a transform chain. The IV of a block is
// PBKDF2-HMAC-SHA512(password, salt = key name, 1000 rounds, 32 bytes); the AES key is the base64
// text of the key record, exactly 16 bytes once decoded. One thread at a time.

#include <memory>
#include <string>

#include "common_protocol/updates.pb.h"
#include "pipeline/capsule/aes_gcm_decryptor.h"
#include "pipeline/capsule/buffered_stream.h"

namespace qorv::pipeline {

class decrypt_transfo : public buffered_stream {
 public:
  // capsule_exception: "Unsupported key version", "Failed hmac", the base64 decoder's text,
  // "Invalid key length"; evp_exception from the cipher's set-up.
  decrypt_transfo(const qorv::protocol::updates::Key& key, const std::string& password,
                  std::shared_ptr<buffered_stream> upstream);

  bool next() override;
  void end_of_input() override { upstream_->end_of_input(); }

  // The 32-byte IV of a block; capsule_exception "Failed hmac".
  static std::string derive_iv(const std::string& password, const std::string& key_name);

 private:
  aes_gcm_decryptor decryptor_;
  std::shared_ptr<buffered_stream> upstream_;
};

}  // namespace qorv::pipeline
