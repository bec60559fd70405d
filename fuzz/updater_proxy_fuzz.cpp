// The updater proxy's side of the pipe: what the updater service sends it. The first byte picks
// the way in: the raw byte stream of a connection (cut into reads of the second byte's size), or
// one envelope's bytes handed over as one message. Replies to requests never sent, broadcasts,
// malformed ids and frames are dropped or close the connection; the proxy never ends up holding
// requests it was not given.

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_protobuf.h"
#include "fuzz_machine_root.h"
#include "ipc/IpcMessage.h"
#include "router/endpoint_updater_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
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
