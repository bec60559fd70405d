// The application's configuration of the update pipeline: the record a pipeline is built from.
#include "configuration/application.h"

#include "constants/application_settings.h"
#include "constants/feature_flags.h"
#include "pipeline/application_public_key.h"
#include <cstdlib>

#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/http_client.h"
#include "qorv_util/paths.h"
#include "qorv_util/proxy_discovery.h"
#include "utils/log.h"

namespace qorv::configuration::application {
namespace {

const char* const kDefaultOsBuild = "10.0.17763";
const char* const kMachineIdentifierValueName = "canary_machine_identifier_ab";
const char* const kDefaultBrand = "Quorvex";
// The brand goes into paths, registry keys and command lines: only a short plain word passes.
constexpr size_t kMaxBrandLength = 64;
// In milliseconds, and set on the request itself, so it limits how long the caller of
// current_brand() waits for the answer.
constexpr int64_t kBrandTimeoutMs = 5000;

// Accepts 64 bytes and refuses 65. An empty text passes, as it has no byte to refuse. A line break
// is not among the allowed characters, so an end point that ends its answer with one gets the
// default brand used instead.
bool is_plain_brand(const std::string& text) {
  if (text.size() > kMaxBrandLength) return false;
  for (unsigned char c : text) {
    // Spelled out as ASCII ranges, so the result doesn't vary with the locale. As the byte is
    // unsigned, the parts of a UTF-8 letter such as 'é' are 128 or more and fail every range.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

// Reads the environment on each call, and a variable that is set but empty counts as not set.
std::string brand_endpoint() {
  const char* configured = std::getenv("QORV_BRAND_ENDPOINT");
  return configured != nullptr && *configured != '\0' ? configured : constants::application_settings::brand_address;
}

// Keeps nothing between calls: each one looks up the proxy and sends a request on the calling
// thread. Failures of the request come back as the default brand, so the caller can't tell them
// from a real answer of the same word.
std::string current_brand() {
  util::http::request request;
  request.url = brand_endpoint();
  request.timeout_ms = kBrandTimeoutMs;
  // The lookup is made for this address, so the url has to be filled in first.
  const auto proxies = util::proxy_settings::get_system_proxy_for_query(request.url);
  if (!proxies.empty()) {
    // Only the first proxy is tried; if it fails, the others are not used and the default brand is
    // returned.
    request.proxy = util::proxy_settings::proxy_entry_text(proxies.front());
    QORV_LOG_INFO("Proxy settings was detected - %s (URL - %s)\n", request.proxy.c_str(), request.url.c_str());
  } else {
    QORV_LOG_INFO("No proxy settings for %s request.\n", request.url.c_str());
  }
  const auto answer = util::http::get(request);
  // Both conditions count: a 200 that comes with an error code is dropped before its body is
  // looked at.
  if (answer.status != 200 || answer.error_code != 0) return kDefaultBrand;
  if (!is_plain_brand(answer.body)) {
    // The refused text itself is left out of the log line.
    QORV_LOG_WARN("The brand end point answered a brand that is not a plain word; the default brand is used\n");
    return kDefaultBrand;
  }
  return answer.body;
}

std::string default_os_build() { return kDefaultOsBuild; }

// Sets no access groups, so a reader of the channel finds an empty list.
protocol::updates::Channel make_default_channel() {
  protocol::updates::Channel channel;
  channel.set_pipeline_host(paths::get_default_pipeline_host());
  channel.set_name(paths::get_default_channel_name());
  channel.set_password(paths::get_default_channel_password());
  return channel;
}

pipeline::machine_identifier_options make_machine_identifier_options() {
  pipeline::machine_identifier_options options;
  // Kept for this product's id, which is the only one built here.
  options.enabled = true;
  options.value_name = kMachineIdentifierValueName;
  options.registry_key = paths::get_registry_data_key_path();
  return options;
}

// Gathers the channel, the feature flags and the fixed identity, then builds the record in one
// step. Empty strings select defaults one by one: a given product id with an empty build keeps the
// id and takes default_os_build().
std::shared_ptr<pipeline::pipeline_configuration> create_pipeline_configuration(
    std::weak_ptr<pipeline::ireporting_handler> reporting_handler,
    std::shared_ptr<qorv::downloader::Downloader> optional_component, const std::string& product_id,
    const std::string& os_build) {
  const protocol::updates::Channel channel = make_default_channel();
  std::vector<std::string> access_groups(channel.access_groups().begin(), channel.access_groups().end());
  std::map<std::string, bool> snapshot;
  // These values stand when there is no feature flags instance: all three switches off and an
  // empty snapshot.
  bool interval_from_file = false, xdelta = false, pipeline_groups = false;
  if (auto* flags = util::feature_flags::features::instance()) {
    snapshot = flags->snapshot();
    interval_from_file = flags->is_enabled(constants::feature_flags::update_interval_from_config_file_enabled, false);
    xdelta = flags->is_enabled(constants::feature_flags::xdelta_enabled, false);
    pipeline_groups = flags->is_enabled(constants::feature_flags::pipelinejson_accessgroups_enabled, false);
  }
  // Neighbouring arguments share types, so a swapped pair would still compile: the channel's name
  // goes before its host and password, and the three switches go in the order interval, xdelta,
  // access groups.
  return std::make_shared<pipeline::pipeline_configuration>(
      paths::get_program_data_folder(), product_id.empty() ? paths::get_product_id() : product_id, channel.name(),
      channel.pipeline_host(), channel.password(), std::move(access_groups),
      os_build.empty() ? default_os_build() : os_build, paths::get_product_public_key(),
      paths::get_product_public_key_2(), make_machine_identifier_options(), paths::get_pipeline_hosts(),
      interval_from_file, xdelta, pipeline_groups, std::move(snapshot), std::move(reporting_handler),
      std::move(optional_component));
}

}  // namespace qorv::configuration::application

namespace qorv::paths {
namespace {
const char* const kApplicationKeyName = "ambitplus";
}  // namespace

// Both getters look up the same name, so the record receives the same key in both places; changing
// the name changes both.
std::string get_product_public_key() { return pipeline::get_application_public_key(kApplicationKeyName); }
std::string get_product_public_key_2() { return pipeline::get_application_public_key(kApplicationKeyName); }

}  // namespace qorv::paths
