#pragma once
// RSA key pairs and depot signatures made with the openssl program, the independent signer of the
// depot tests: the signature is over the 32-byte SHA-256 digest of the file.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "test_support/command.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline_test {

struct KeyPair {
  std::filesystem::path private_key;  // PEM file
  std::string public_pem;             // "PUBLIC KEY" block
};

inline KeyPair make_key_pair(const std::filesystem::path& folder, const std::string& name, int bits = 2048) {
  KeyPair pair{folder / (name + ".key"), {}};
  auto gen = qorv::test::run_command({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                      "rsa_keygen_bits:" + std::to_string(bits), "-out", pair.private_key.string()});
  if (gen.exit_code != 0) throw std::runtime_error("openssl genpkey failed");
  auto pub = qorv::test::run_command({"openssl", "pkey", "-in", pair.private_key.string(), "-pubout"});
  if (pub.exit_code != 0) throw std::runtime_error("openssl pkey failed");
  pair.public_pem = pub.out;
  return pair;
}

// Hex signature of `message_file` as openssl signs it (SHA-256, PKCS#1 v1.5).
inline std::string sign_file(const std::filesystem::path& message_file, const KeyPair& key) {
  const auto sig = message_file.string() + ".sig";
  auto r = qorv::test::run_command(
      {"openssl", "dgst", "-sha256", "-sign", key.private_key.string(), "-out", sig, message_file.string()});
  if (r.exit_code != 0) throw std::runtime_error("openssl dgst -sign failed");
  return utils::string::to_hex(qorv::test::read_file(sig));
}

// Hex signature of a depot: over the digest of the file.
inline std::string sign_depot(const std::filesystem::path& depot_file, const KeyPair& key) {
  const auto digest_file = depot_file.string() + ".sha256";
  auto d = qorv::test::run_command({"openssl", "dgst", "-sha256", "-binary", "-out", digest_file, depot_file.string()});
  if (d.exit_code != 0) throw std::runtime_error("openssl dgst failed");
  return sign_file(digest_file, key);
}

// Lower-case hex SHA-256 of the file, from sha256sum.
inline std::string sha256sum(const std::filesystem::path& file) {
  auto r = qorv::test::run_command({"sha256sum", file.string()});
  if (r.exit_code != 0) throw std::runtime_error("sha256sum failed");
  return r.out.substr(0, 64);
}

}  // namespace qorv::pipeline_test
