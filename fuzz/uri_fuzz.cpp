// Resource identifiers from documents and requests: any text parses without a crash; a valid
// identifier writes out to text that parses to the same parts; a valid pipeline identifier never
// climbs out of its depot folder.

#include <string>

#include "fuzz_check.h"
#include "qorv_util/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const qorv::util::uri id(text);
  if (id.is_valid()) {
    const qorv::util::uri again(id.to_string());
    QORV_FUZZ_CHECK(again.is_valid());
    QORV_FUZZ_CHECK(again.scheme() == id.scheme());
    QORV_FUZZ_CHECK(again.host() == id.host());
    QORV_FUZZ_CHECK(again.path() == id.path());
  }

  const qorv::util::pipeline_uri pipeline_id(text);
  if (pipeline_id.is_valid()) {
    QORV_FUZZ_CHECK(pipeline_id.path().find("..") == std::string::npos);
    QORV_FUZZ_CHECK(!pipeline_id.pipeline_id().empty());
  }
  return 0;
}
