#pragma once
// RSA signature check of a depot file. The signed message is the 32-byte SHA-256 digest of the
// file (not the file itself): the signature is RSASSA-PKCS1-v1_5 with SHA-256 over those 32 bytes.
//
// Made for one signature check on the caller's thread and dropped afterwards. Failures are logged
// and answered with false or an empty result; nothing here throws for bad input.

#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "filesystem/private_folder.h"

#include "utils/object_oriented/non_copyable.h"

namespace qorv::pipeline {

class depot_verifier_rsa : public utils::object_oriented::NonCopyable {
 public:
  depot_verifier_rsa() = default;
  ~depot_verifier_rsa();

  // The raw SHA-256 digest (32 bytes) of the file at the UTF-8 `path`, read in 1 MiB pieces; ""
  // when the file cannot be read. An empty file gives the digest of no bytes.
  static std::string calc_digest(const std::string& path);
  // The same of the opened `file`, which this takes over (closed, also on failure).
  static std::string calc_digest_of(qorv::filesystem::file_handle file);
  // How many whole-file digests this process has computed (either form): a road that reads each
  // depot file once for its checks shows one per file.
  static std::uint64_t digests_computed();

  // Takes the first RSA public key (a "PUBLIC KEY" PEM block) of `pem`; false, holding no key,
  // when there is none.
  bool set_public_key(const std::string& pem);

  // Whether `signature` (raw bytes) signs the digest of the file at `path` under the held key.
  bool verify_depot(const std::string& path, const std::string& signature);
  // The same for a digest computed already, so that several signatures cost one read of the file.
  bool verify_digest(const std::string& digest, const std::string& signature);

 private:
  EVP_PKEY* key_ = nullptr;  // owned
};

}  // namespace qorv::pipeline
