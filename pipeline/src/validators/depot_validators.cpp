// The two checks every downloaded depot passes before it is used.
#include "pipeline/validators/depot_validators.h"

#include <stdexcept>

#include "pipeline/depot_file/depot_verifier.h"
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

// Reports first and throws after, so the reporter hears of a failure even where a caller catches
// the exception; an empty reporter is skipped. It never returns, so the checks below can go on
// after a call to it without an else.
[[noreturn]] void fail(const error_reporter& reporter, const std::string& message) {
  if (reporter) reporter(kTag, message);
  throw std::runtime_error(message);
}

}  // namespace

// The digest comes as raw bytes and the MAC as hex text, so the MAC is decoded before the two are
// compared. Returning normally is the only sign of success.
void check_mac(const Depot_DownloadContext& context, const std::string& digest, const error_reporter& reporter) {
  const std::string expected = utils::string::from_hex(context.mac());
  // The guard keeps the hex and JSON strings from being built when debug logging is off.
  if (utils::log::enabled(utils::log::debug)) {
    QORV_LOG_DEBUG("Depot(%s) Digest: %s and Mac: %s\nContext: %s\n", context.depot_name().c_str(),
                   utils::string::to_hex(digest).c_str(), context.mac().c_str(),
                   qorv::protocol::to_log_json(context).c_str());
  }
  // An unreadable file has no digest; with an empty MAC the two would compare equal.
  if (digest.empty() || digest != expected) fail(reporter, "SHA of depot does not match its MAC - Depot: " + context.depot_name());
}

void check_signature_with_key(const std::string& application_key, const Depot_DownloadContext& context,
                              const error_reporter& reporter, const std::string& digest) {
  const auto signatures = context.signatures();
  if (signatures.signatures().empty()) fail(reporter, "No signatures found for depot");
  // A usage other than these two leaves the key empty, so it ends in the same "Invalid application
  // key" failure as a missing key.
  const bool own_slot = context.usage() == Depot_Usage_CURRENT || context.usage() == Depot_Usage_NEXT;
  const std::string key = own_slot ? application_key : std::string();
  depot_verifier_rsa verifier;
  if (key.empty() || !verifier.set_public_key(key)) fail(reporter, "Invalid application key");
  QORV_LOG_INFO("Verifying depot capsule: %s", context.depot_name().c_str());
  // One matching signature is enough: if the second of three verifies, the third is not tried.
  // Only when none matches does control reach the failure below.
  for (const auto& entry : signatures.signatures()) {
    const std::string signature = utils::string::from_hex(entry.signature());
    if (verifier.verify_digest(digest, signature)) return;
  }
  fail(reporter, "Depot file does not match any of its signatures");
}

// A null configuration is passed on as an empty key, which is refused there, after the test for
// missing signatures.
void check_signature(const std::shared_ptr<const pipeline_configuration>& configuration,
                     const Depot_DownloadContext& context, const error_reporter& reporter,
                     const std::string& digest) {
  check_signature_with_key(configuration ? configuration->public_key : std::string(), context, reporter, digest);
}

}  // namespace qorv::pipeline::depot_validators
