// "features.json" of a build's depot "features_config". The first byte picks the region the
// conditions are judged for; the rest is the file. A file is taken whole or not at all: a refused
// file leaves no configuration and says why; a taken one prints and reads back to the same
// configuration. A region condition never holds for an unknown region, whatever its codes.

#include <fstream>
#include <string>

#include "common_protocol/updates.pb.h"
#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "pipeline/features_config.h"
#include "qorv_util/protobuf_utils.h"

namespace {

const char* const kRegions[] = {"de", "CN", "", "001", "us", "Fr", "x", "cn "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::InputCutter cut(data, size);
  const std::string region = kRegions[cut.byte() % (sizeof(kRegions) / sizeof(kRegions[0]))];
  const std::string text = cut.rest();
  const auto file = qorv::fuzz::own_machine_root() / "features.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  qorv::protocol::updates::FeatureConfig config;
  std::string error;
  const bool read = qorv::pipeline::read_features_config(qorv::filesystem::path(file.string()), config, error);
  if (!read) {
    QORV_FUZZ_CHECK(config.configurations_size() == 0);
    QORV_FUZZ_CHECK(!error.empty());
    return 0;
  }
  const std::string printed = qorv::util::protobuf::to_string(config, false, false);
  qorv::protocol::updates::FeatureConfig again;
  QORV_FUZZ_CHECK(qorv::util::protobuf::proto_from_json_string(printed, again, false, false));
  QORV_FUZZ_CHECK(again.SerializeAsString() == config.SerializeAsString());
  const std::map<std::string, bool> flags = {{"on", true}, {"off", false}};
  for (const auto& item : config.configurations()) {
    const bool valid = qorv::pipeline::feature_conditions_valid(item, region, flags);
    if (item.conditions().has_region() && !qorv::pipeline::is_known_region(region)) QORV_FUZZ_CHECK(!valid);
  }
  return 0;
}
