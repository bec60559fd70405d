/*
 * Checks a downloaded depot file against what its download context states: its digest against the
 * MAC, then the digest against the depot's signatures with the application's public key. Each
 * check returns silently when it passes; otherwise it tells the optional reporter and throws, so a
 * caller must be ready to catch. The signature check accepts a digest already computed, which
 * spares a second read of the file.
 */
#include "pipeline/depot_validators.h"

#include <stdexcept>

#include "filesystem/operations.h"
#include "pipeline/depot_verifier.h"
#include "pipeline/download/depot_temporaries.h"
#include "pipeline/pipeline_configuration.h"
#include "protocol/json.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline::depot_validators {

namespace {

using qorv::protocol::updates::Depot_DownloadContext;
using qorv::protocol::updates::Depot_Usage_CURRENT;
using qorv::protocol::updates::Depot_Usage_NEXT;

const char* const kTag = "depot_validators";

// Without a reporter the exception alone carries the message.
[[noreturn]] void fail(const error_reporter& reporter, const std::string& message) {
  if (reporter) reporter(kTag, message);
  throw std::runtime_error(message);
}

}  // namespace

// With temporaries given, the path must name a file of theirs, and it is opened by name through
// their folder handle. A foreign path or a failed open gives an empty digest, which check_mac
// refuses.
std::string file_digest(const Depot_DownloadContext& context, const depot_temporaries* temporaries) {
  const std::string& path = context.downloaded_temp_file_path();
  if (!temporaries) return depot_verifier_rsa::calc_digest(path);
  const std::string name = temporaries->name_of(qorv::filesystem::path(path));
  if (name.empty()) {
    QORV_LOG_ERROR("Depot file %s is no file of the depot temporaries", path.c_str());
    return {};
  }
  std::error_code ec;
  const int fd = temporaries->open_for_reading(name, ec);
  if (fd < 0) {
    QORV_LOG_ERROR("Cannot open depot file %s: %s", path.c_str(), ec.message().c_str());
    return {};
  }
  return depot_verifier_rsa::calc_digest_of(fd);
}

// The context holds the MAC as hex while the digest is raw bytes, so the MAC is decoded before the
// two are compared.
void check_mac(const Depot_DownloadContext& context, const error_reporter& reporter,
               const depot_temporaries* temporaries) {
  const std::string& path = context.downloaded_temp_file_path();
  const std::string digest = file_digest(context, temporaries);
  const std::string expected = utils::string::from_hex(context.mac());
  if (utils::log::enabled(utils::log::debug)) {
    QORV_LOG_DEBUG("Depot(%s) Digest: %s and Mac: %s\nContext: %s\n",
                   qorv::filesystem::path(path).generic_string().c_str(), utils::string::to_hex(digest).c_str(),
                   context.mac().c_str(), qorv::protocol::to_log_json(context).c_str());
  }
  // An unreadable file has no digest; with an empty MAC the two would compare equal.
  if (digest.empty() || digest != expected) fail(reporter, "SHA of depot does not match its MAC - Depot: " + context.depot_name());
}

// One matching signature is enough, and the order of the entries does not matter.
void check_signature_with_key(const std::string& application_key, const Depot_DownloadContext& context,
                              const error_reporter& reporter, const std::string& file_digest) {
  const auto signatures = context.signatures();
  if (signatures.signatures().empty()) fail(reporter, "No signatures found for depot");
  // The application key applies to the CURRENT and NEXT usages alone. Another usage leaves the key
  // empty and fails below, before the file is read.
  const bool own_slot = context.usage() == Depot_Usage_CURRENT || context.usage() == Depot_Usage_NEXT;
  const std::string key = own_slot ? application_key : std::string();
  depot_verifier_rsa verifier;
  if (key.empty() || !verifier.set_public_key(key)) fail(reporter, "Invalid application key");
  const std::string& path = context.downloaded_temp_file_path();
  QORV_LOG_INFO("Verifying depot capsule: %s", path.c_str());
  // An empty `file_digest` means that none was computed yet, so the file is read by its path here.
  // A digest passed in must come from the same file, as nothing here compares them.
  const std::string digest = file_digest.empty() ? depot_verifier_rsa::calc_digest(path) : file_digest;
  for (const auto& entry : signatures.signatures()) {
    const std::string signature = utils::string::from_hex(entry.signature());
    if (verifier.verify_digest(digest, signature)) return;
  }
  fail(reporter, "Depot file does not match any of its signatures");
}

// A missing configuration gives an empty key, so the check fails instead of being skipped.
void check_signature(const std::shared_ptr<const pipeline_configuration>& configuration,
                     const Depot_DownloadContext& context, const error_reporter& reporter,
                     const std::string& file_digest) {
  check_signature_with_key(configuration ? configuration->public_key : std::string(), context, reporter, file_digest);
}

}  // namespace qorv::pipeline::depot_validators
