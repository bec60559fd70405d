#pragma once
// What one update or key document may cost the process: the largest body its download holds, and
// the depth and number of JSON values its parse may meet. The parse counts before it builds
// anything, so a document within its body cap costs at most a small multiple of that cap, whatever
// its shape (nested arrays, a million empty objects). Honest documents are far inside every limit.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/pipeline_storage.h"

namespace qorv::pipeline {

struct document_limits {
  std::uint64_t body_bytes;  // the download's memory cap; a longer body ends it with 15
  std::size_t depth;         // arrays and objects open at once
  std::size_t values;        // values and object keys in all
};

// A document whose parse would pass its depth or value budget.
class document_too_large : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace document_kind {
// "update.json": a build id and a version.
inline constexpr document_limits summary{64u << 10, 16, 1024};
// "details.json": a few fields and about twenty values a depot.
inline constexpr document_limits details{256u << 10, 16, 16384};
// "iat.json": one time stamp.
inline constexpr document_limits time_stamp{64u << 10, 16, 1024};
// "content.json": at most key_document_max_keys keys of key_max_bytes each, with their framing
// (field names, a version, a stamp) and the group's own fields.
inline constexpr document_limits key_document{key_document_max_keys * (key_max_bytes + 256) + (4u << 10), 8,
                                              16 * key_document_max_keys};
}  // namespace document_kind

// Throws document_too_large when `text` nests deeper or holds more values than `limits` allow,
// and the JSON library's parse_error when it is no JSON; builds nothing either way.
void check_json_budget(const std::string& text, const document_limits& limits);

// check_json_budget, then the parse: strict JSON, no comments.
nlohmann::json parse_bounded(const std::string& text, const document_limits& limits);

}  // namespace qorv::pipeline
