// The region end point's answer, as whoever answers in its place may send it: any body gives a
// region, no region or an error; a region is two letters A-Z, and it is the text of the body's
// "region" member (found again in the body as a quoted string or with its letters escaped).
// Judged against nlohmann's reading of the body too: an object whose "region" is a string of two
// letters A-Z gives that region, any other JSON no region, and text that is no JSON an error.

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "pipl/region_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto region = qorv::pipl::region_from_answer(body);
  const auto document = nlohmann::json::parse(body, nullptr, false);
  QORV_FUZZ_CHECK(region.has_value() == !document.is_discarded());
  if (region.has_value()) {
    std::string expected;
    if (document.is_object() && document.contains("region") && document["region"].is_string()) {
      const auto named = document["region"].get<std::string>();
      if (named.size() == 2 && named[0] >= 'A' && named[0] <= 'Z' && named[1] >= 'A' && named[1] <= 'Z')
        expected = named;
    }
    QORV_FUZZ_CHECK(region.value() == expected);
  }
  if (!region.has_value()) return 0;
  const std::string& text = region.value();
  if (text.empty()) return 0;
  QORV_FUZZ_CHECK(text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z');
  QORV_FUZZ_CHECK(body.find("region") != std::string::npos || body.find("\\u") != std::string::npos);
  // The same body with the member renamed holds no region.
  std::string renamed = body;
  for (std::size_t at = renamed.find("\"region\""); at != std::string::npos; at = renamed.find("\"region\"", at))
    renamed.replace(at, 8, "\"regiom\"");
  if (renamed.find("\\u") == std::string::npos) {
    const auto without = qorv::pipl::region_from_answer(renamed);
    QORV_FUZZ_CHECK(!without.has_value() || without.value().empty());
  }
  return 0;
}
