#pragma once
// A small HTTP client over libcurl's easy interface for the few one-shot GETs of the code base
// (the brand and region look-ups). HTTPS is verified against the system store and the machine's
// trusted roots; only http and https are spoken, redirects are not followed, and the body is
// bounded. Each call is independent and blocks its caller; any thread may call.
//
//   auto answer = qorv::util::http::get({.url = "https://host/", .timeout_ms = 5000});
//   if (answer.status == 200) use(answer.body);

#include <cstdint>
#include <map>
#include <string>

namespace qorv::util::http {

struct request {
  std::string url;
  // name -> value, sent as given; a header that is not utils::string::is_sendable_header is left out
  std::map<std::string, std::string> headers;
  std::string proxy;                            // "host:port" or a URL; empty: none
  int64_t timeout_ms = 0;                       // limit of the whole transfer; 0: none
  size_t max_body = 1024 * 1024;                // a longer body fails the transfer
};

struct response {
  long status = 0;          // HTTP status; 0 when no answer arrived
  std::string body;         // empty when the transfer failed
  int error_code = 0;       // libcurl's result, 0 on success
  std::string error_text;   // libcurl's message for error_code
};

// One GET. Never throws for transfer failures: they are in error_code and error_text.
response get(const request& r);

}  // namespace qorv::util::http
