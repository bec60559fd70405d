/*
 * Builds the addresses the pipeline fetches from, and its request headers, out of a channel, a
 * product id and a depot or access group. The update and details documents and depots with a
 * relative URL hang below one base address, so changing that base moves them together. The access
 * documents start directly from the channel's host. An empty depot address means there is nothing
 * to fetch, either because the depot names no URL or because its URL was refused.
 */
#include "pipeline/pipeline_urls.h"

#include "pipeline/pipeline_read_only_storage.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline {

namespace {

const char* const kPlatformName = "win";

// Scheme and authority ("https://host:port") of a URL; empty when it has no "://".
std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, authority_end);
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

std::string join_url_path(const std::vector<std::string>& parts) {
  std::string url;
  bool first = true;
  for (const auto& part : parts) {
    // Skipping before `first` is cleared means an empty part adds no slash, and a leading slash on
    // the first real part survives.
    if (part.empty()) continue;
    if (!first) {
      const bool text_slash = !url.empty() && url.back() == '/';
      const bool part_slash = part.front() == '/';
      // Each seam gets one slash: "h/" with "/a", and "h" with "a", both give "h/a". Only one
      // slash is dropped, so doubled ones inside a part remain.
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

std::string make_update_base_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  return join_url_path({channel.pipeline_host(), "pipeline/v2/update", product_id, kPlatformName, channel.name()});
}

std::string make_update_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  return make_update_base_url(channel, product_id) + "/update.json";
}

std::string make_details_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id) {
  return make_update_base_url(channel, product_id) + "/details.json";
}

std::string make_depot_url(const qorv::protocol::updates::Channel& channel, const std::string& product_id,
                           const qorv::protocol::updates::Depot& depot) {
  const std::string& url = depot.url();
  if (url.empty()) return {};
  if (url.find("://") != std::string::npos) {
    const std::string own = origin_of(channel.pipeline_host());
    if (own.empty() || !utils::string::iequals(origin_of(url), own)) {
      QORV_LOG_WARN("Depot %s: URL '%s' is not on the pipeline host, refused\n", depot.name().c_str(), url.c_str());
      return {};
    }
    return url;
  }
  if (url.front() == '/') {
    const std::string& host = channel.pipeline_host();
    return join_url_path({host.empty() ? std::string() : host_prefix(host), url});
  }
  return join_url_path({make_update_base_url(channel, product_id), url});
}

std::string make_access_content_url(const qorv::protocol::updates::Channel& channel, const std::string& access_group) {
  return channel.pipeline_host() + "/pipeline/v2/access/" + access_group + "/content.json";
}

std::string make_access_iat_url(const qorv::protocol::updates::Channel& channel, const std::string& access_group) {
  return channel.pipeline_host() + "/pipeline/v2/access/" + access_group + "/iat.json";
}

std::unordered_map<std::string, std::string> make_request_headers(const std::string& install_id,
                                                                  pipeline_read_only_storage& storage) {
  return {
      {"qorv-install-id", install_id},
      {"qorv-app-version", storage.get_depository_info(qorv::protocol::updates::Depot_Usage_CURRENT).version()},
  };
}

}  // namespace qorv::pipeline
