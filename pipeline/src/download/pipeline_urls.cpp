// Addresses of the update servers' documents.
#include "pipeline/download/pipeline_urls.h"

#include <curl/curl.h>

#include <memory>

#include "pipeline/pipeline_read_only_storage.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline {

namespace {

const char* const kPlatformName = "win";

// One part of a parsed URL; empty when it is absent.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string value = text;
  curl_free(text);
  return value;
}

// The pipeline host cut before the first "/" after its "://" (searched from the start when the
// host has no "://").
std::string host_prefix(const std::string& host) {
  const auto scheme_end = host.find("://");
  const auto from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto slash = host.find('/', from);
  return slash == std::string::npos ? host : host.substr(0, slash);
}

}  // namespace

bool is_sendable_text(const std::string& text, std::size_t bound) {
  return text.size() <= bound && utils::string::is_printable_ascii(text);
}

namespace {

// `url` when it may be sent, else empty (the download of an empty address fails without a request).
std::string sendable_url(std::string url) {
  if (is_sendable_text(url, url_max_bytes)) return url;
  QORV_LOG_WARN("An address of %zu bytes with bytes other than printable ASCII or past %zu bytes is not fetched\n", url.size(),
                url_max_bytes);
  return {};
}

}  // namespace

std::string url_origin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  if (!url_part(parsed.get(), CURLUPART_USER).empty() || !url_part(parsed.get(), CURLUPART_PASSWORD).empty())
    return {};
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const std::string host = url_part(parsed.get(), CURLUPART_HOST);
  const std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return {};
  return utils::string::to_lower(scheme + "://" + host + ":" + port);
}

std::string url_path(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  if (!url_part(parsed.get(), CURLUPART_USER).empty() || !url_part(parsed.get(), CURLUPART_PASSWORD).empty())
    return {};
  std::string path = url_part(parsed.get(), CURLUPART_PATH);
  if (path.empty()) path = "/";
  const std::string query = url_part(parsed.get(), CURLUPART_QUERY);
  return query.empty() ? path : path + "?" + query;
}

std::string join_url_path(const std::vector<std::string>& parts) {
  std::string url;
  bool first = true;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!first) {
      const bool text_slash = !url.empty() && url.back() == '/';
      const bool part_slash = part.front() == '/';
      if (text_slash && part_slash) {
        url.pop_back();
      } else if (!text_slash && !part_slash) {
        url.push_back('/');
      }
    }
    url += part;
    first = false;
  }
  return url;
}

namespace {

// The update path as its parts make it, judged by nothing yet.
std::string update_base_address(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  return join_url_path({channel.pipeline_host(), "pipeline/v2/update", product_id, kPlatformName, channel.name()});
}

}  // namespace

std::string make_update_base_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  return sendable_url(update_base_address(channel, product_id));
}

std::string make_update_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  const std::string base = make_update_base_url(channel, product_id);
  return base.empty() ? base : sendable_url(base + "/update.json");
}

std::string make_details_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  const std::string base = make_update_base_url(channel, product_id);
  return base.empty() ? base : sendable_url(base + "/details.json");
}

std::string update_url_refusal(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  if (!make_update_url(channel, product_id).empty()) return {};
  const std::string address = update_base_address(channel, product_id) + "/update.json";
  constexpr std::size_t shown = 160;
  std::string text;
  for (std::size_t i = 0; i < address.size() && i < shown; ++i) {
    const char c = address[i];
    const bool plain = utils::string::is_printable_ascii(std::string_view(&c, 1)) && c != '\\';
    text += plain ? std::string(1, c) : "\\x" + utils::string::to_hex(std::string(1, c));
  }
  if (address.size() > shown) text += "...";
  return "The update address is refused (" + std::to_string(address.size()) + " bytes; an address is at most " +
         std::to_string(url_max_bytes) + " bytes of printable ASCII): " + text;
}

std::string depot_address(const qorv::protocol::updates::Channel& channel, const std::string& url) {
  if (url.empty()) return {};
  const std::string own = url_origin(channel.pipeline_host());
  // Depots come over https only: a pipeline host of another scheme gives no depot address at all.
  if (own.rfind("https://", 0) != 0) return {};
  std::string address;
  if (url.front() == '/' || url.front() == '\\') {
    // Joined as text and read again below: "\\@other.host/x" must not pass for a path.
    address = host_prefix(channel.pipeline_host()) + url;
  } else if (url.find("://") != std::string::npos) {
    address = url;
  } else {
    return {};
  }
  return url_origin(address) == own ? sendable_url(address) : std::string();
}

std::string make_depot_url(const qorv::protocol::updates::Channel& channel, const std::string& /*product_id*/,
                           const qorv::protocol::updates::Depot& depot) {
  std::string address = depot_address(channel, depot.url());
  if (address.empty() && !depot.url().empty())
    // By its length: a stored address refused is not fit for a log line either.
    QORV_LOG_WARN("Depot %s: its address (%zu bytes) is not an https address on the pipeline host, refused\n",
                  depot.name().c_str(), depot.url().size());
  return address;
}

std::string make_access_content_url(const qorv::protocol::updates::Channel& channel, const std::string& access_group) {
  return sendable_url(channel.pipeline_host() + "/pipeline/v2/access/" + access_group + "/content.json");
}

std::string make_access_iat_url(const qorv::protocol::updates::Channel& channel, const std::string& access_group) {
  return sendable_url(channel.pipeline_host() + "/pipeline/v2/access/" + access_group + "/iat.json");
}

std::unordered_map<std::string, std::string> make_request_headers(const std::string& install_id,
                                                                  pipeline_read_only_storage& storage) {
  std::unordered_map<std::string, std::string> headers = {
      {"qorv-install-id", install_id},
      {"qorv-app-version", storage.get_depository_info(qorv::protocol::updates::Depot_Usage_CURRENT).version()},
  };
  // A value that cannot be sent goes as none, never cut or escaped: the version comes from the
  // unsigned details of an installed build (a record of an earlier release was judged by nothing),
  // and refusing the whole request would freeze the machine on that build.
  for (auto& [name, value] : headers) {
    if (is_sendable_text(value, header_value_max_bytes)) continue;
    QORV_LOG_WARN("Request header %s: a value of %zu bytes with bytes other than printable ASCII or past %zu bytes is sent empty\n",
                  name.c_str(), value.size(), header_value_max_bytes);
    value.clear();
  }
  return headers;
}

}  // namespace qorv::pipeline
