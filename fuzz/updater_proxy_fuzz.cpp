// The updater proxy's side of the pipe: what the updater service sends it. The first byte picks
// the way in: the raw byte stream of a connection (cut into reads of the second byte's size), or
// one envelope's bytes handed over as one message. Replies to requests never sent, broadcasts,
// malformed ids and frames are dropped or close the connection; the proxy never ends up holding
// requests it was not given. The reply reader, on the bytes cut in two at the second byte, gives
// for each part what a message of its own parses to: read one after the other on this thread
// (nothing of the first is seen in the second) and one inside the other.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_protobuf.h"
#include "fuzz_machine_root.h"
#include "ipc/IpcMessage.h"
#include "router/endpoint_updater_proxy.h"
#include "router/reply_reader.h"

namespace {

// What `reader` read from `bytes` is what ParseFromArray gives.
void check_read(qorv::router::reply_reader& reader, std::string_view bytes) {
  const qorv::protocol::Message* read = reader.read(bytes);
  qorv::protocol::Message plain;
  const bool parsed = plain.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  QORV_FUZZ_CHECK((read != nullptr) == parsed);
  if (read == nullptr) return;
  QORV_FUZZ_CHECK(read->has_result() == plain.has_result());
  QORV_FUZZ_CHECK(read->has_payload() == plain.has_payload());
  QORV_FUZZ_CHECK(read->SerializeAsString() == plain.SerializeAsString());
}

void check_reply_reader(std::string_view bytes, std::size_t cut) {
  const std::string_view first = bytes.substr(0, cut);
  const std::string_view second = bytes.substr(cut);
  {
    qorv::router::reply_reader reader;
    check_read(reader, first);
    qorv::router::reply_reader inside;
    check_read(inside, second);
  }
  qorv::router::reply_reader reader;
  check_read(reader, second);
  check_read(reader, first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  check_reply_reader(bytes, data[1] % (bytes.size() + 1));
  qorv::fuzz::own_machine_root();
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::drop_protobuf_log_lines();
  qorv::router::endpoint_updater_proxy::settings settings;
  settings.max_frame = 4096;
  auto proxy = qorv::router::endpoint_updater_proxy::create("qorv_fuzz_updater", settings);
  const std::string connection = "fuzz-connection";
  proxy->OnOpen(connection);

  const std::uint8_t* rest = data + 2;
  const std::size_t length = size - 2;
  if (data[0] & 1) {
    const std::string payload(reinterpret_cast<const char*>(rest), length);
    (void)proxy->HandleResponse(qorv::ipc::IpcMessage("message", payload));
  } else {
    const std::size_t piece = data[1] == 0 ? length : data[1];
    for (std::size_t at = 0; at < length; at += piece) {
      const std::size_t n = std::min(piece, length - at);
      proxy->OnData(connection, std::vector<std::uint8_t>(rest + at, rest + at + n));
    }
  }
  QORV_FUZZ_CHECK(proxy->pending_count() == 0);
  QORV_FUZZ_CHECK(proxy->held_count() == 0);
  return 0;
}
