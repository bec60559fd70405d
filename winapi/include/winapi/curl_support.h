#pragma once
// libcurl as the stand-in and the downloader use it: one process-wide initialisation, and the HTTPS
// trust of this machine (the system's certificate store plus the machine's "Root" store,
// <root>/trust/Root, PEM files of any number of certificates each).

#include <curl/curl.h>

#include <string>
#include <string_view>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace qorv::winapi {

// Initialises libcurl once for the whole process (never cleaned up, so transfers that run while
// their owners come and go never see libcurl torn down). True when libcurl is usable.
bool ensure_curl_initialized();

// No program links libcurl: the library is opened the first time one of its functions is called
// (curl_library.cpp), with the libraries it needs kept out of the program's own symbol scope.
// Without it each function fails the way its callers already handle (no handle,
// CURLE_FAILED_INIT), so ensure_curl_initialized() is false.

// Whether `line` (without its line end) goes out as one header as it stands: a token name, then
// ':' (or ';', libcurl's form of an empty value), then printable ASCII (0x20-0x7E) alone. Every
// header list handed to libcurl is judged with it, and refused whole when a line fails.
bool is_sendable_header_line(std::string_view line);

// Whether `proxy` names a proxy reached over the network: libcurl takes a proxy with a path
// (socks5h://localhost/folder/socket) as a local socket, which it connects by name, following
// links. The proxy options (CURLOPT_PROXY, CURLOPT_PRE_PROXY) set through curl_easy_setopt are
// refused with CURLE_BAD_FUNCTION_ARGUMENT unless this holds; empty (no proxy) holds.
bool is_network_proxy(std::string_view proxy);

// Why libcurl could not be loaded ("libcurl.so.4: cannot open shared object file: ..."), loading
// it first if no call has; empty when it is loaded.
std::string curl_load_error();

// Starts loading libcurl on a thread of its own, for a program that will soon need it; the first
// call then waits for that load instead of making its own, and so does the process's exit. Once
// per process; later calls do nothing.
void start_loading_curl();

// Makes `easy` verify HTTPS peers and host names against the system store and <root>/trust/Root,
// for as long as it lives; make one for each transfer, before it, and keep it until the transfer
// has ended. Verification is always on. The transfer's connections get a store of their own: the
// certificates of trust/Root as the files are now (decoded again only when their bytes change),
// and the system's certificate authorities read only for a subject a chain needs that trust/Root
// does not hold (those decoded are kept for the process). For an https `url` the store is taken
// here, as it is now, so that a transfer's time limit is the exchange's, not the reading of
// certificate files. For any other address (a connection that needs TLS after all, through a
// proxy) it is taken when the connection starts.
class https_trust {
 public:
  https_trust(CURL* easy, const std::string& url);
  ~https_trust();
  https_trust(const https_trust&) = delete;
  https_trust& operator=(const https_trust&) = delete;

 private:
  x509_store_st* store_ = nullptr;  // one reference, handed on to each connection; null: none taken
};

// The store https_trust gives a transfer's connections, as the sources are now: one reference,
// the caller's (X509_STORE_free).
x509_store_st* make_trust_store();

// Whether a redirect from `from` to `location` (absolute, or relative to `from`) stays on the same
// scheme, host and port, read the way libcurl reads URLs. False when either cannot be read.
bool same_origin_redirect(const std::string& from, const std::string& location);

// The value of a "Location:" header line (any letter case, without its line end), or empty.
std::string location_of_header(const char* line, size_t length);

}  // namespace qorv::winapi
