// The budget every update and key document's parse is held to (pipeline::check_json_budget,
// parse_bounded), under limits the input chooses so that short inputs reach them. Judged against
// an independent reading: the document parsed whole by nlohmann's DOM parser (inputs are short),
// whose callback counts the depth, the values and the keys as they are read (a repeated key
// counts each time, as it costs each time). JSON within both limits parses to that same value;
// JSON past either is refused as too large; no JSON is refused, as no JSON or, when its readable
// part already passes a limit, as too large.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>

#include "fuzz_check.h"
#include "pipeline/download/document_limits.h"

namespace {

using nlohmann::json;

struct shape {
  std::size_t depth = 0;
  std::size_t values = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::InputCutter input(data, size);
  const qorv::pipeline::document_limits limits{1u << 20, std::size_t{1} + input.byte() % 32,
                                               std::size_t{1} + input.byte() * std::size_t{4}};
  const std::string text = input.rest();
  shape seen;
  const json independent = json::parse(
      text,
      [&seen](int depth, json::parse_event_t event, json&) {
        // An array or object opens one level below the `depth` its parent is at.
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
          seen.depth = std::max(seen.depth, static_cast<std::size_t>(depth) + 1);
          ++seen.values;
        } else if (event == json::parse_event_t::key || event == json::parse_event_t::value) {
          ++seen.values;
        }
        return true;
      },
      false);
  const bool within = seen.depth <= limits.depth && seen.values <= limits.values;

  bool too_large = false, not_json = false;
  json parsed;
  try {
    parsed = qorv::pipeline::parse_bounded(text, limits);
  } catch (const qorv::pipeline::document_too_large&) {
    too_large = true;
  } catch (const json::parse_error&) {
    not_json = true;
  }
  if (independent.is_discarded()) {
    QORV_FUZZ_CHECK(too_large || not_json);
  } else if (within) {
    QORV_FUZZ_CHECK(!too_large && !not_json && parsed == independent);
  } else {
    QORV_FUZZ_CHECK(too_large);
  }
  return 0;
}
