// The IPC message buffer, fed a received byte stream in pieces of the input's choosing. What it
// decodes holds non-empty fields within its limit, re-encodes to exactly the bytes it consumed,
// and once the stream is refused the buffer takes nothing more; the single-message readers stay
// inside the bytes they are given. Decoding in place gives the same messages as appending. A walk
// over the frames of its own (lengths of 4 bytes, big-endian) says where the stream is refused: at
// the first type of length 0, over 256 or over the limit, or payload of length 0 or over the limit;
// every whole frame before it is decoded, and nothing is refused without one.

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ipc/IpcMessage.h"

namespace {

struct walked {
  std::size_t whole = 0;  // the bytes of the whole frames before the stream ends or is refused
  bool refused = false;
};

walked walk(const std::uint8_t* p, std::size_t n, std::uint64_t limit) {
  const auto length_at = [&](std::size_t at) {
    return std::uint64_t{p[at]} << 24 | std::uint64_t{p[at + 1]} << 16 | std::uint64_t{p[at + 2]} << 8 | p[at + 3];
  };
  walked w;
  for (std::size_t at = 0;;) {
    if (n - at < 4) return w;
    const std::uint64_t type = length_at(at);
    if (type == 0 || type > 256 || type > limit) {
      w.refused = true;
      return w;
    }
    if (n - at < 8 + type) return w;
    const std::uint64_t payload = length_at(at + 4 + type);
    if (payload == 0 || payload > limit) {
      w.refused = true;
      return w;
    }
    if (n - at < 8 + type + payload) return w;
    at += 8 + type + payload;
    w.whole = at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limit (small limits reach the refusal), the second the piece size.
  const std::uint64_t limit = data[0] == 0 ? 0xFFFFFFFEull : data[0];
  const std::size_t piece = data[1] == 0 ? size : data[1];
  const std::uint8_t* stream = data + 2;
  const std::size_t length = size - 2;

  qorv::ipc::MessageBuffer buffer(limit);
  qorv::ipc::MessageBuffer in_place(limit);
  std::vector<std::uint8_t> decoded_bytes;
  std::vector<std::uint8_t> in_place_bytes;
  const auto put = [](std::vector<std::uint8_t>& out, std::string_view type, std::string_view payload) {
    const auto encoded = qorv::ipc::SerializeMessage(qorv::ipc::IpcMessage(type, std::string(payload)));
    out.insert(out.end(), encoded.begin(), encoded.end());
  };
  for (std::size_t at = 0; at < length; at += piece) {
    const std::size_t n = std::min(piece, length - at);
    const bool was_malformed = buffer.malformed();
    const std::size_t pending_before = buffer.pendingBytes();
    const bool decoded = buffer.append(std::vector<std::uint8_t>(stream + at, stream + at + n));
    if (was_malformed) {
      QORV_FUZZ_CHECK(!decoded);
      QORV_FUZZ_CHECK(buffer.pendingBytes() == pending_before);
    }
    QORV_FUZZ_CHECK(decoded == !buffer.messages().empty());
    for (auto& message : buffer.messages()) {
      QORV_FUZZ_CHECK(message != nullptr);
      QORV_FUZZ_CHECK(!message->type.empty() && !message->payload.empty());
      QORV_FUZZ_CHECK(message->type.size() <= limit && message->payload.size() <= limit);
      QORV_FUZZ_CHECK(qorv::ipc::GetMessagePayload(*message) == message->payload);
      const auto encoded = qorv::ipc::SerializeMessage(*message);
      QORV_FUZZ_CHECK(encoded.size() == 8 + message->type.size() + message->payload.size());
      decoded_bytes.insert(decoded_bytes.end(), encoded.begin(), encoded.end());
    }
    buffer.messages().clear();

    in_place.consume(stream + at, n, [&](std::string_view type, std::string_view payload) {
      QORV_FUZZ_CHECK(type.data() >= reinterpret_cast<const char*>(stream + at));
      QORV_FUZZ_CHECK(payload.data() + payload.size() <= reinterpret_cast<const char*>(stream + at + n));
      put(in_place_bytes, type, payload);
    });
    for (auto& message : in_place.messages()) put(in_place_bytes, message->type, message->payload);
    in_place.messages().clear();
    QORV_FUZZ_CHECK(in_place.malformed() == buffer.malformed());
    QORV_FUZZ_CHECK(in_place_bytes == decoded_bytes);
    if (!buffer.malformed()) QORV_FUZZ_CHECK(in_place.pendingBytes() == buffer.pendingBytes());
  }
  QORV_FUZZ_CHECK(decoded_bytes.size() <= length);
  QORV_FUZZ_CHECK(std::equal(decoded_bytes.begin(), decoded_bytes.end(), stream));
  if (!buffer.malformed()) QORV_FUZZ_CHECK(decoded_bytes.size() + buffer.pendingBytes() == length);
  const walked frames = walk(stream, length, limit);
  QORV_FUZZ_CHECK(buffer.malformed() == frames.refused && decoded_bytes.size() == frames.whole);

  // The one-message reader on the whole stream.
  std::uint32_t remaining = static_cast<std::uint32_t>(length);
  const auto one = qorv::ipc::MakeMessage(stream, remaining);
  QORV_FUZZ_CHECK(remaining <= length);
  if (one) QORV_FUZZ_CHECK(length - remaining == 8 + one->type.size() + one->payload.size());
  const std::string field = qorv::ipc::readField(stream, static_cast<std::uint32_t>(length), true);
  QORV_FUZZ_CHECK(field.size() <= length);
  return 0;
}
