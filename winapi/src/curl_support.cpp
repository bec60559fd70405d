// libcurl's process-wide set-up and the machine's HTTPS trust.

#include "winapi/curl_support.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "winapi/machine_root.h"

namespace qorv::winapi {

namespace {

// Adds every certificate of <root>/trust/Root to the context's store, beside the system's.
CURLcode add_machine_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_OK;
  std::error_code ec;
  std::filesystem::path folder;
  try {
    folder = machine_root() / "trust" / "Root";
  } catch (const std::exception&) {
    return CURLE_OK;  // no machine root: the system store alone
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) continue;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  return CURLE_OK;
}

// The scheme, host and port of `url` (relative to `base` when given), as libcurl reads them.
std::string origin_of(const std::string& url, const std::string& base) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string origin;
  if ((base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
        origin.clear();
        break;
      }
      origin += std::string(text) + "|";
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // names ignore case
  return origin;
}

}  // namespace

bool same_origin_redirect(const std::string& from, const std::string& location) {
  const std::string origin = origin_of(from, {});
  return !origin.empty() && origin == origin_of(location, from);
}

std::string location_of_header(const char* line, size_t length) {
  constexpr char kName[] = "location:";
  constexpr size_t kNameLength = sizeof(kName) - 1;
  if (length < kNameLength) return {};
  for (size_t i = 0; i < kNameLength; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return {};
  size_t begin = kNameLength;
  size_t end = length;
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  return std::string(line + begin, end - begin);
}

bool ensure_curl_initialized() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  return ok;
}

void apply_https_trust(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A cached store would outlive changes of trust/Root and be shared with other handles.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_machine_roots);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);
}

}  // namespace qorv::winapi
