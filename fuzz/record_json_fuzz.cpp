// JSON text to schema records and back, for the envelope and a few record types the system reads
// from files and peers. The first byte picks the record type and the parse switches; the rest is
// the text. A text that parses prints, and the printed text parses again to a record whose text is
// stable from then on; a text that does not parse leaves the record unchanged.

#include <memory>
#include <string>

#include "common_protocol/manifest.pb.h"
#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_protobuf.h"
#include "protocol/integrations.pb.h"
#include "protocol/json.h"
#include "qorv_util/protobuf_utils.h"

namespace protocol = qorv::protocol;

namespace {

std::unique_ptr<google::protobuf::Message> record_of_kind(int kind) {
  switch (kind % 6) {
    case 0: return std::make_unique<protocol::Message>();
    case 1: return std::make_unique<protocol::Routes>();
    case 2: return std::make_unique<protocol::updates::Status>();
    case 3: return std::make_unique<protocol::updates::Depository>();
    case 4: return std::make_unique<protocol::manifest::Manifest>();
    default: return std::make_unique<protocol::integrations::PluginInstallerStatus>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::drop_protobuf_log_lines();
  const int kind = data[0] & 0x0F;
  protocol::JsonParse options;
  options.ignore_unknown_fields = (data[0] & 0x10) != 0;
  options.case_insensitive_enums = (data[0] & 0x20) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto record = record_of_kind(kind);
  record->Clear();
  const bool parsed = protocol::from_json(text, record.get(), options).ok();
  if (!parsed) {
    QORV_FUZZ_CHECK(record->ByteSizeLong() == 0);
  } else {
    std::string printed;
    QORV_FUZZ_CHECK(protocol::to_json(*record, &printed).ok());
    auto again = record_of_kind(kind);
    QORV_FUZZ_CHECK(protocol::from_json(printed, again.get()).ok());
    std::string reprinted;
    QORV_FUZZ_CHECK(protocol::to_json(*again, &reprinted).ok());
    // The runtime prints a float -0 as "-0" and parses that back as +0 (a zero, then not printed),
    // so the printed text is stable from its second round on.
    auto third = record_of_kind(kind);
    QORV_FUZZ_CHECK(protocol::from_json(reprinted, third.get()).ok());
    std::string stable;
    QORV_FUZZ_CHECK(protocol::to_json(*third, &stable).ok());
    QORV_FUZZ_CHECK(stable == reprinted);
    (void)protocol::to_log_json(*record);
  }

  // The util layer's helpers over the same text.
  auto other = record_of_kind(kind);
  const bool util_parsed = qorv::util::protobuf::proto_from_json_string(
      text, *other, options.ignore_unknown_fields, options.case_insensitive_enums);
  QORV_FUZZ_CHECK(util_parsed == parsed);
  if (util_parsed) QORV_FUZZ_CHECK(!qorv::util::protobuf::to_string(*other, true, false).empty());
  return 0;
}
