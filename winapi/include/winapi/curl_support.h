#pragma once
// libcurl as the stand-in and the downloader use it: one process-wide initialisation, and the HTTPS
// trust of this machine (the system's certificate store plus the machine's "Root" store,
// <root>/trust/Root, PEM files of any number of certificates each).

#include <curl/curl.h>

#include <string>

namespace qorv::winapi {

// Initialises libcurl once for the whole process (never cleaned up, so transfers that run while
// their owners come and go never see libcurl torn down). True when libcurl is usable.
bool ensure_curl_initialized();

// Makes `easy` verify HTTPS peers and host names against the system store and <root>/trust/Root.
// Verification is always on. The certificates are decoded once per process and decoded again when
// trust/Root (or the machine root, or the system bundle) changes, so a connection sees the store
// as it is when it starts.
void apply_https_trust(CURL* easy);

// Whether a redirect from `from` to `location` (absolute, or relative to `from`) stays on the same
// scheme, host and port, read the way libcurl reads URLs. False when either cannot be read.
bool same_origin_redirect(const std::string& from, const std::string& location);

// The value of a "Location:" header line (any letter case, without its line end), or empty.
std::string location_of_header(const char* line, size_t length);

}  // namespace qorv::winapi
