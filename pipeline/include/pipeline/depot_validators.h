#pragma once
// The two checks every downloaded depot passes before it is used: its SHA-256 digest against the
// MAC of the update details, then its RSA signatures against the application's public key.
//
// Stateless; any thread. Each check reads the file once, streamed, whatever its size (the signature
// check not at all when given the file's digest).

#include <functional>
#include <memory>
#include <string>

#include "common_protocol/updates.pb.h"

namespace qorv::pipeline {
struct pipeline_configuration;
class depot_temporaries;
}  // namespace qorv::pipeline

namespace qorv::pipeline::depot_validators {

// Receives a tag ("depot_validators") and the failure's message before the check throws.
using error_reporter = std::function<void(const std::string& tag, const std::string& message)>;

// Throws std::runtime_error "SHA of depot does not match its MAC - Depot: <name>" when the digest
// of `downloaded_temp_file_path` differs from `mac` (hex, either case), also when the file cannot
// be read. A `mac` that is not hex text throws the hex reader's own error.
// With `temporaries`, the file is read only through that opened folder, and only when it is one of
// its files: wherever the path leads by now, what is checked is what the pipeline wrote.
void check_mac(const qorv::protocol::updates::Depot_DownloadContext& context, const error_reporter& reporter,
               const depot_temporaries* temporaries = nullptr);

// The SHA-256 (raw bytes) of `downloaded_temp_file_path`, "" when it cannot be read; read as
// check_mac reads it.
std::string file_digest(const qorv::protocol::updates::Depot_DownloadContext& context,
                        const depot_temporaries* temporaries);

// Passes when one of the context's signatures (hex text) signs the file's digest under
// `application_key` (PEM), which is used only for the CURRENT and NEXT usages. Throws
// std::runtime_error "No signatures found for depot", "Invalid application key" or "Depot file
// does not match any of its signatures"; an entry that is not hex text throws the hex reader's
// error. The file is read once, however many signatures are tried, and not at all when
// `file_digest` gives its SHA-256 (raw bytes) already.
void check_signature_with_key(const std::string& application_key,
                              const qorv::protocol::updates::Depot_DownloadContext& context, const error_reporter& reporter,
                              const std::string& file_digest = {});

// check_signature_with_key with the configuration's application key (its `public_key`).
void check_signature(const std::shared_ptr<const pipeline_configuration>& configuration,
                     const qorv::protocol::updates::Depot_DownloadContext& context, const error_reporter& reporter,
                     const std::string& file_digest = {});

}  // namespace qorv::pipeline::depot_validators
