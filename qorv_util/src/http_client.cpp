// A small HTTP client over libcurl for the few one-shot GETs of the code base.
#include "qorv_util/http_client.h"

#include <curl/curl.h>

#include <memory>

#include "utils/string/string_utils.h"
#include "winapi/curl_support.h"

namespace qorv::util::http {
namespace {

struct sink {
  std::string* body;
  size_t limit;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<sink*>(user);
  const size_t n = size * count;
  // Returning less than given makes libcurl end the transfer with CURLE_WRITE_ERROR.
  if (s->body->size() + n > s->limit) return 0;
  s->body->append(data, n);
  return n;
}

}  // namespace

response get(const request& r) {
  response out;
  if (!winapi::ensure_curl_initialized()) {
    out.error_code = CURLE_FAILED_INIT;
    out.error_text = curl_easy_strerror(CURLE_FAILED_INIT);
    return out;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) {
    out.error_code = CURLE_FAILED_INIT;
    out.error_text = curl_easy_strerror(CURLE_FAILED_INIT);
    return out;
  }
  CURL* e = easy.get();
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : r.headers) {
    // Only whole header lines of printable ASCII go out; any other is left out.
    if (utils::string::is_sendable_header(name, value))
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, &curl_slist_free_all);
  sink s{&out.body, r.max_body};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // No proxy unless given: the callers discover their proxy themselves.
  curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
  if (r.timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout_ms));
  const winapi::https_trust trust(e, r.url);
  const CURLcode rc = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc != CURLE_OK) {
    out.error_code = rc;
    out.error_text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    out.body.clear();
  }
  return out;
}

}  // namespace qorv::util::http
