// The machine's region from a feature flag or from the region end point.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "constants/feature_flags.h"
#include "pipl/region_service.h"
#include "crash_reporting/report.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/http_client.h"
#include "utils/log.h"

namespace qorv::pipl {
namespace {

const char* const kRegionEndpoint = "https://geo.qorv.example";
const char* const kReportModule = "pipl";
const char* const kReportType = "region";
// A region answer is a small JSON object; anything larger is not one.
constexpr size_t kMaxAnswer = 64 * 1024;

// A region is two letters A-Z; anything else from the end point is not taken.
bool is_region(const std::string& text) {
  // The size test comes first, so both indexes exist when they are read. "USA" fails on size, "de"
  // on the letter range; plain comparisons keep the result independent of the locale.
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

}  // namespace

std::string region_endpoint() {
  const char* configured = std::getenv("QORV_REGION_ENDPOINT");
  // A variable that is set but empty counts as unset. The text is copied into the returned string,
  // so a later change of the environment cannot reach it.
  return configured != nullptr && *configured != '\0' ? configured : kRegionEndpoint;
}

Expected<std::string> retrieve_region(uint64_t timeout_ms) {
  util::http::request request;
  request.url = region_endpoint();
  request.headers = {{"content-type", "application/json; charset=utf-8"}, {"user-agent", "qorv-geo-abplus"}};
  request.timeout_ms = static_cast<int64_t>(timeout_ms);
  request.max_body = kMaxAnswer;
  util::http::response answer;
  try {
    // An exception ends the exchange here, while an error code in the answer is only reported and
    // the body still decides the result. The HTTP status is not consulted: a 500 with {"region":
    // "FR"} gives "FR".
    answer = util::http::get(request);
  } catch (const std::exception& e) {
    crash_reporting::exception_event(1, kReportModule, kReportType, "Exception in retrieve region: %s", e.what());
    return Error(std::string("Request failed: ") + e.what(), 0);
  }
  if (answer.error_code != 0)
    crash_reporting::exception_event(1, kReportModule, kReportType, "Failed to retrieve region: %s(%d)",
                                     answer.error_text.c_str(), answer.error_code);
  return region_from_answer(answer.body);
}

Expected<std::string> region_from_answer(const std::string& body) {
  try {
    // Text that is no JSON, an empty body included, throws here and becomes the Error below; valid
    // JSON of another shape, such as ["DE"], ends as "".
    const auto document = nlohmann::json::parse(body);
    if (document.is_object()) {
      auto found = document.find("region");
      // The type test keeps get from throwing on {"region": 49}, which would otherwise be returned
      // as a parse failure instead of "".
      if (found != document.end() && found->is_string()) {
        std::string region = found->get<std::string>();
        if (is_region(region)) return region;
        QORV_LOG_WARN("Region service answered a region that is not two letters; ignored\n");
      }
    }
    return std::string();
  } catch (const std::exception& e) {
    return Error(std::string("JSON parse failed: ") + e.what(), 0);
  }
}

std::string DefaultRegionService::GetRegion() {
  auto region = retrieve_region(5000);
  if (!region.has_value()) {
    QORV_LOG_WARN("Region service error: %s", region.error().message.c_str());
    return std::string();
  }
  return region.value();
}

std::string FeatureFlagRegionService::GetRegion() {
  auto* flags = util::feature_flags::features::instance();
  // Read at each call, so a flag changed after the service was made still counts; without a store
  // the answer is "US".
  return flags != nullptr && flags->is_enabled(constants::feature_flags::pipl_cn_enabled, false) ? "CN" : "US";
}

std::unique_ptr<IPiplRegionService> make_region_service() {
  auto* flags = util::feature_flags::features::instance();
  // Must precede the unreadable-file test, so that a known flag still decides.
  if (flags != nullptr && flags->contains(constants::feature_flags::pipl_cn_enabled))
    return std::make_unique<FeatureFlagRegionService>();
  if (flags != nullptr && flags->any_unreadable_file()) {
    QORV_LOG_WARN("A feature flag file could not be read: no region is known");
    return std::make_unique<UnknownRegionService>();
  }
  return std::make_unique<DefaultRegionService>();
}

}  // namespace qorv::pipl
