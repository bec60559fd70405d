#pragma once
// Addresses of the update servers' documents: the update summary and details, the depots named in
// the details and the per-access-group key documents. Pure functions of their arguments; any thread.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "common_protocol/updates.pb.h"

namespace qorv::pipeline {

class pipeline_read_only_storage;

// The longest header value and address this builds: the values are a machine identifier and a
// version (the details' version is at most 64 bytes), the addresses a host, a few names and a path.
inline constexpr std::size_t header_value_max_bytes = 256;
inline constexpr std::size_t url_max_bytes = 4096;

// True when `text` is at most `bound` bytes of printable ASCII (0x20-0x7E): what may stand in a
// request line or a header line as it is.
bool is_sendable_text(const std::string& text, std::size_t bound);

// The parts joined with single slashes at the seams: empty parts are skipped, a "/" on both sides
// of a seam becomes one, none on either side gets one. Slashes inside a part, and a trailing one
// of the last part, stay.
std::string join_url_path(const std::vector<std::string>& parts);

// Every address below is empty when it would hold a byte other than printable ASCII or pass
// url_max_bytes: the download of an empty address fails without a request, so none of them can be
// sent.

// pipeline host / "pipeline/v2/update" / product / "win" / channel name.
std::string make_update_base_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id);
std::string make_update_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id);
std::string make_details_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id);
// Empty when make_update_url gives an address; else why it is refused, naming the address as it
// would be: its first 160 bytes (a byte outside printable ASCII as \xHH) and its length.
std::string update_url_refusal(const qorv::protocol::updates::Channel& channel, const std::string& product_id);

// "scheme://host:port" of a URL as libcurl reads it (lower case, the scheme's port when none is
// given); empty when libcurl cannot read it or it carries user info, which no address of the
// update servers has and which hides the host from a reader that stops early.
std::string url_origin(const std::string& url);
// The path of a URL with its query, as libcurl reads it ("/" at least); empty when libcurl cannot
// read it or it carries user info.
std::string url_path(const std::string& url);

// The one judgement of a depot address, for the details' validation, the stored depot, the download
// and the next build's stale check: the https address to fetch `url` from, or empty when it is
// refused. A path beginning with "/" or "\\" is put after the pipeline host's scheme and host (its
// own path dropped), other text with "://" is taken unchanged; either must then read (as
// libcurl reads it, `url_origin`) as the pipeline host's scheme, host and port. Refused: an empty
// `url`, any other relative text, and every address while the pipeline host is not https. The
// details are outside input, and a depot is fetched from nowhere else.
std::string depot_address(const qorv::protocol::updates::Channel& channel, const std::string& url);

// `depot_address` of the depot's `url` (a refusal is logged); the product does not enter it.
std::string make_depot_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id,
                           const qorv::protocol::updates::Depot& depot);

// pipeline host + "/pipeline/v2/access/" + group + "/content.json" (or "/iat.json"), concatenated
// as they are.
std::string make_access_content_url(const qorv::protocol::updates::Channel& channel, const std::string& access_group);
std::string make_access_iat_url(const qorv::protocol::updates::Channel& channel, const std::string& access_group);

// The two headers that identify this machine and its installed build to the update servers:
// "qorv-install-id" (the machine identifier) and "qorv-app-version" (the CURRENT depository's
// version, possibly empty). Always both entries; a value that is not `is_sendable_text` within
// header_value_max_bytes is sent empty (and logged by its length), so no caller sends a line break
// or a header of its own.
std::unordered_map<std::string, std::string> make_request_headers(const std::string& install_id,
                                                                  pipeline_read_only_storage& storage);

}  // namespace qorv::pipeline
