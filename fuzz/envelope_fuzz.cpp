// The envelope in its wire form, as it arrives from a pipe: bytes that parse give an envelope that
// serializes to bytes which parse and serialize to the same bytes (the envelope has no maps, whose
// order could change; the payload stays opaque bytes), and that prints in the log form without
// running away, however its Any payload is nested.

#include <string>

#include "common_protocol/message.pb.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_protobuf.h"
#include "protocol/envelope.h"
#include "protocol/json.h"
#include "qorv_util/protobuf_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::drop_protobuf_log_lines();
  qorv::protocol::Message envelope;
  if (!envelope.ParseFromArray(data, static_cast<int>(size))) return 0;

  const std::string bytes = envelope.SerializeAsString();
  qorv::protocol::Message again;
  QORV_FUZZ_CHECK(again.ParseFromString(bytes));
  QORV_FUZZ_CHECK(again.SerializeAsString() == bytes);

  (void)qorv::protocol::verb_name(envelope.verb());
  (void)qorv::protocol::to_log_json(envelope);
  (void)qorv::util::protobuf::to_string(envelope, true, true);
  std::string compact;
  if (qorv::protocol::to_json(envelope, &compact).ok()) {
    qorv::protocol::Message from_text;
    qorv::protocol::JsonParse lenient;
    lenient.ignore_unknown_fields = true;
    (void)qorv::protocol::from_json(compact, &from_text, lenient);
  }
  return 0;
}
