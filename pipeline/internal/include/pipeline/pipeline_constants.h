#pragma once
// The names, settings and error codes the engine and its parts share (the engine's own layer).

#include <cstdint>

#include "pipeline/storage_error.h"

namespace qorv::pipeline {

// Names and settings shared by the pipeline's sources.
namespace pipeline_constants {
inline constexpr const char* features_config_depot = "features_config";
inline constexpr const char* features_config_file = "features.json";
inline constexpr const char* undisclosed_depot = "undisclosed";
inline constexpr const char* uncached_depot = "vazududeruzaz";
inline constexpr const char* cache_folder = "cache";
inline constexpr const char* depots_folder = "depots";
inline constexpr const char* temp_file_pattern = "%%%%-%%%%-%%%%-%%%%";
inline constexpr std::uint32_t default_check_interval_seconds = 86400;
// The error codes the pipeline sets itself (the download jobs pass their own through set_error).
// The update check could not go on or end: its jobs were refused, it had nothing left to ask for
// what it needs (the installed build's keys without a group to fetch them from), or its documents
// outlived its deadline. The message says which.
inline constexpr std::int32_t error_check = 600;
// A state file (the builds, their depots' states, groups, keys, channels, settings) could not be
// written: the step of the road that wrote it ends in this error, its message naming the file.
inline constexpr std::int32_t error_state_not_written = state_not_written_error;
inline constexpr std::int32_t error_invalid_signature = 703;
inline constexpr std::int32_t error_feature_config = 800;
// Unpacking or putting a verified depot in place failed; its depot is INVALID.
inline constexpr std::int32_t error_depot_unpack = 704;
// A requested depot carries no signature; it is INVALID and never downloaded.
inline constexpr std::int32_t error_missing_signature = 705;
// The offered build is older than the installed one on the channel it came from.
inline constexpr std::int32_t error_rollback = 706;
// A requested depot's address is not one the pipeline fetches from; it is INVALID. When the host
// moved since the details came, a next build with such a depot is dropped instead, without an
// error (the next check starts it over from the host's new details), and a depot of the installed
// build is fetched at the same path on the current host.
inline constexpr std::int32_t error_invalid_depot_address = 707;
// A step of the road met a failure it has no error of its own for (an exception, or a download that
// ended with its build neither ready nor anything of it on its way): the road ends here, the
// message names the step and why, and the next check goes on.
inline constexpr std::int32_t error_road_step = 708;
// Which channel each kept build (installed, next) was accepted from, by build id.
inline constexpr const char* build_channels_file = "build_channels.json";

// The field names of the update documents, key documents and state files.
inline constexpr const char* field_access_group = "accessGroup";
inline constexpr const char* field_branch = "branch";
inline constexpr const char* field_build_id = "buildId";
inline constexpr const char* field_cipher_suite = "cipherSuite";
inline constexpr const char* field_depends_on = "dependsOn";
inline constexpr const char* field_depots = "depots";
inline constexpr const char* field_key = "key";
inline constexpr const char* field_last_modified = "lastModified";
inline constexpr const char* field_mac = "mac";
inline constexpr const char* field_signature = "signature";
inline constexpr const char* field_signatures = "signatures";
inline constexpr const char* field_url = "url";
inline constexpr const char* field_version = "version";
}  // namespace pipeline_constants

}  // namespace qorv::pipeline
