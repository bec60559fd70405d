// RSA signature check of a depot file.
#include "pipeline/depot_file/depot_verifier.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "filesystem/open_files.h"
#include "filesystem/operations.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline {

namespace {

// Computes SHA-256 digests of files and checks RSA signatures over those digests. A path or an
// already opened handle is first turned into a C stream, then one shared loop reads it in chunks
// and returns raw digest bytes, or an empty string on failure. Verification needs a key accepted
// by set_public_key beforehand; verify_depot hashes the file and passes the result to
// verify_digest, which can also take a digest computed earlier.
constexpr std::size_t kReadChunk = 1024 * 1024;

std::atomic<std::uint64_t> digests{0};

struct md_ctx_free {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

}  // namespace

depot_verifier_rsa::~depot_verifier_rsa() { EVP_PKEY_free(key_); }

namespace {

// The SHA-256 of what `file` holds from its position on; "" when it cannot be read. `what` names
// the file in the log.
std::string digest_of(std::FILE* file, const std::string& what) {
  // Counted before reading, so a read that fails midway still counts, while a file that could not
  // be opened does not. Relaxed order suffices because no other data depends on this tally.
  digests.fetch_add(1, std::memory_order_relaxed);
  try {
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx) return {};
    const int init = EVP_DigestInit(ctx.get(), EVP_sha256());
    QORV_LOG_DEBUG("Calc Digest: Initialized with code: %i", init);
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
      if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), got) != 1) return {};
      // A short read means end of file or an error, which ferror tells apart below. A 2.5 MiB file
      // takes reads of 1, 1 and 0.5 MiB; one of exactly 2 MiB needs a third read that returns 0
      // and skips the update.
      if (got < buffer.size()) break;
    }
    if (std::ferror(file)) {
      QORV_LOG_ERROR("depot_verifier_rsa::calc_digest: File '%s' is empty or error while reading!", what.c_str());
      return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const int final = EVP_DigestFinal_ex(ctx.get(), digest, &length);
    QORV_LOG_DEBUG("Calc Digest: Final_ex with code: %i", final);
    if (final != 1) return {};
    // The bytes are raw, not hex, and may include zeros, so the length must be passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), length);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Error computing digest for file %s: %s", what.c_str(), e.what());
    return {};
  }
}

}  // namespace

std::string depot_verifier_rsa::calc_digest(const std::string& path) {
  const qorv::filesystem::c_stream file = qorv::filesystem::open_file(path, "rb");
  if (!file) {
    QORV_LOG_ERROR("depot_verifier_rsa::calc_digest: File '%s' is empty or error while reading!", path.c_str());
    return {};
  }
  return digest_of(file.get(), path);
}

// Takes over the handle and hashes from its current position; the stream closes it on return.
std::string depot_verifier_rsa::calc_digest_of(qorv::filesystem::file_handle opened) {
  const qorv::filesystem::c_stream file = std::move(opened).into_stream("rb");
  if (!file) {
    QORV_LOG_ERROR("depot_verifier_rsa::calc_digest: an opened file cannot be read");
    return {};
  }
  return digest_of(file.get(), "an opened depot file");
}

std::uint64_t depot_verifier_rsa::digests_computed() { return digests.load(std::memory_order_relaxed); }

bool depot_verifier_rsa::set_public_key(const std::string& pem) {
  // The BIO reads the PEM text in place without copying it, so it must be freed while pem is still
  // alive.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key) {
    QORV_LOG_ERROR("Failed to read RSA public key from BIO.");
    return false;
  }
  // A well-formed key of another type also discards the key held so far, whereas text that does
  // not parse leaves that key in place.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    QORV_LOG_ERROR("Failed to set RSA key in EVP_PKEY structure.");
    EVP_PKEY_free(key_);
    key_ = nullptr;
    return false;
  }
  // The old key is released only once the new one has passed both checks. Freeing null does
  // nothing, so the first call needs no special case.
  EVP_PKEY_free(key_);
  key_ = key;
  return true;
}

bool depot_verifier_rsa::verify_depot(const std::string& path, const std::string& signature) {
  if (!key_ || signature.empty()) {
    QORV_LOG_ERROR("Invalid public key or empty signature provided for verification.");
    return false;
  }
  QORV_LOG_INFO("Verifying depot capsule: %s", path.c_str());
  return verify_digest(calc_digest(path), signature);
}

bool depot_verifier_rsa::verify_digest(const std::string& digest, const std::string& signature) {
  if (!key_ || signature.empty()) {
    QORV_LOG_ERROR("Invalid public key or empty signature provided for verification.");
    return false;
  }
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  // The 32 digest bytes are themselves the signed message and are hashed once more here, so a
  // signature made directly over the file's contents would not match.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1) {
    QORV_LOG_ERROR("Failed to initialize DigestVerify()");
    return false;
  }
  QORV_LOG_INFO("Computed digest of depot capsule:");
  QORV_LOG_INFO("%s", utils::string::to_hex(digest).c_str());
  // An unreadable file has no digest; a signature over no bytes must not pass for it.
  if (digest.size() != 32) {
    QORV_LOG_ERROR("Failed to update DigestVerify()");
    return false;
  }
  if (EVP_DigestVerifyUpdate(ctx.get(), digest.data(), digest.size()) != 1) {
    QORV_LOG_ERROR("Failed to update DigestVerify()");
    return false;
  }
  // Only 1 means a match; a mismatch gives 0 and other errors may be negative, so a plain truth
  // test would accept some failures.
  if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) ==
      1) {
    QORV_LOG_INFO("Signature successfully verified for depot capsule.");
    return true;
  }
  QORV_LOG_ERROR("Digest verification failed. Signature does not match.");
  return false;
}

}  // namespace qorv::pipeline
