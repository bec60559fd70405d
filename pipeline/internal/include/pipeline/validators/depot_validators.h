#pragma once
// The two checks every downloaded depot passes before it is used: its SHA-256 digest against the
// MAC of the update details, then its RSA signatures against the application's public key.
//
// Stateless; any thread. Both judge the file's SHA-256 (raw bytes), which the caller computed once
// (depot_temporary_file): neither reads a file.

#include <functional>
#include <memory>
#include <string>

#include "common_protocol/updates.pb.h"

namespace qorv::pipeline {
struct pipeline_configuration;
}  // namespace qorv::pipeline

namespace qorv::pipeline::depot_validators {

// Receives a tag ("depot_validators") and the failure's message before the check throws.
using error_reporter = std::function<void(const std::string& tag, const std::string& message)>;

// Throws std::runtime_error "SHA of depot does not match its MAC - Depot: <name>" when `digest`
// differs from `mac` (hex, either case), also when it is empty (a file that could not be read). A
// `mac` that is not hex text throws the hex reader's own error.
void check_mac(const qorv::protocol::updates::Depot_DownloadContext& context, const std::string& digest,
               const error_reporter& reporter);

// Passes when one of the context's signatures (hex text) signs the file's digest under
// `application_key` (PEM), which is used only for the CURRENT and NEXT usages. Throws
// std::runtime_error "No signatures found for depot", "Invalid application key" or "Depot file
// does not match any of its signatures"; an entry that is not hex text throws the hex reader's
// error.
void check_signature_with_key(const std::string& application_key,
                              const qorv::protocol::updates::Depot_DownloadContext& context, const error_reporter& reporter,
                              const std::string& digest);

// check_signature_with_key with the configuration's application key (its `public_key`).
void check_signature(const std::shared_ptr<const pipeline_configuration>& configuration,
                     const qorv::protocol::updates::Depot_DownloadContext& context, const error_reporter& reporter,
                     const std::string& digest);

}  // namespace qorv::pipeline::depot_validators
