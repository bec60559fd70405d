// IPC messages: a type and a payload behind lengths, and the buffer that cuts a stream into them.
#include "ipc/IpcMessage.h"

#include <stdexcept>

namespace qorv::ipc {

namespace {
// Fields are written and read here as a 4-byte big-endian length followed by that many bytes, and
// a message is a type field followed by a payload field. Received bytes take one of two paths:
// nextInPlace yields views into the caller's buffer, while append collects bytes and has
// MakeMessage copy messages out into a queue. Both paths run headerRefused before decoding, and a
// refusal sets malformed_, which stops append until clear. Between appends, needed_ holds the
// total size at which decoding is worth trying again.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
void putField(std::vector<uint8_t>& out, const std::string& field) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), field.begin(), field.end());
}
}  // namespace

// An empty field is not encoded because readField's empty result also means incomplete, so a
// reader could not tell the two apart.
std::vector<uint8_t> SerializeMessage(const IpcMessage& message) {
  if (message.type.empty() || message.payload.empty()) return {};
  std::vector<uint8_t> out;
  out.reserve(8 + message.type.size() + message.payload.size());
  putField(out, message.type);
  putField(out, message.payload);
  return out;
}

std::string readField(const uint8_t* data, uint32_t available, bool partial) {
  if (data == nullptr) throw std::invalid_argument("Buffer null pointer");
  if (available < 4) return {};
  const uint32_t length = be32(data);
  // Subtracting from available avoids a wrap: a length of 0xFFFFFFFF plus 4 would become 3 in 32
  // bits and pass as complete.
  if (length <= available - 4) return std::string(reinterpret_cast<const char*>(data) + 4, length);
  if (partial) return std::string(reinterpret_cast<const char*>(data) + 4, available - 4);
  return {};
}

std::unique_ptr<IpcMessage> MakeMessage(const uint8_t* data, uint32_t& remaining) {
  std::string type = readField(data, remaining);
  if (type.empty()) return nullptr;
  const uint64_t b = 4 + static_cast<uint64_t>(type.size());
  if (b >= remaining) return nullptr;
  std::string payload = readField(data + b, static_cast<uint32_t>(remaining - b));
  // On this and the earlier null returns, remaining is untouched, so the caller can retry from the
  // same byte once more has arrived.
  if (payload.empty()) return nullptr;
  const uint64_t used = 8 + static_cast<uint64_t>(type.size()) + payload.size();
  remaining = static_cast<uint32_t>(remaining - used);
  return std::make_unique<IpcMessage>(type, std::move(payload));
}

std::string GetMessagePayload(const IpcMessage& message) { return message.payload; }

bool MessageBuffer::headerRefused(const uint8_t* data, uint32_t n) const {
  // A field of length 0 would stall the stream for good; an oversized one would never complete.
  if (n < 4) return false;
  const uint32_t typeLength = be32(data);
  if (typeLength == 0 || typeLength > kMaxTypeLength || typeLength > maxMessageSize_) return true;
  const uint64_t at = 4 + static_cast<uint64_t>(typeLength);
  // The type length is judged as soon as its 4 bytes are in; the payload length has to wait until
  // the type and 4 more bytes are present.
  if (n < at + 4) return false;
  const uint32_t payloadLength = be32(data + at);
  return payloadLength == 0 || payloadLength > maxMessageSize_;
}

// The answer grows as lengths become readable: for type "protobuf" and a 3-byte payload it is 4,
// then 16, then 19.
uint64_t MessageBuffer::bytesNeeded() const {
  const size_t n = bytes_.size();
  if (n < 4) return 4;
  const uint64_t typeEnd = 4 + static_cast<uint64_t>(be32(bytes_.data()));
  if (n < typeEnd + 4) return typeEnd + 4;
  return typeEnd + 4 + be32(bytes_.data() + typeEnd);
}

bool MessageBuffer::nextInPlace(const uint8_t* data, size_t size, size_t& offset, std::string_view& type,
                                std::string_view& payload) {
  if (size - offset > 0xFFFFFFFFull) {
    malformed_ = true;
    return false;
  }
  const auto n = static_cast<uint32_t>(size - offset);
  const uint8_t* at = data + offset;
  if (headerRefused(at, n)) {
    malformed_ = true;
    return false;
  }
  if (n < 4) return false;
  const uint64_t typeLength = be32(at);
  // typeLength is 64-bit, so these sums cannot wrap, and passing this check makes the payload
  // length readable.
  if (n < 8 + typeLength) return false;
  const uint64_t payloadLength = be32(at + 4 + typeLength);
  if (n < 8 + typeLength + payloadLength) return false;
  // The views stay valid only as long as the caller's bytes do.
  type = std::string_view(reinterpret_cast<const char*>(at) + 4, typeLength);
  payload = std::string_view(reinterpret_cast<const char*>(at) + 8 + typeLength, payloadLength);
  offset += 8 + typeLength + payloadLength;
  return true;
}

bool MessageBuffer::append(const std::vector<uint8_t>& received) { return append(received.data(), received.size()); }

bool MessageBuffer::append(const uint8_t* data, size_t size) {
  if (size == 0 || malformed_) return false;
  if (bytes_.size() + size > 0xFFFFFFFFull) {
    malformed_ = true;
    return false;
  }
  bytes_.insert(bytes_.end(), data, data + size);
  // The message in progress is still short: nothing can decode, and nothing is copied again.
  if (bytes_.size() < needed_) return false;
  uint32_t n = static_cast<uint32_t>(bytes_.size());
  size_t offset = 0;
  bool decoded = false;
  while (n != 0) {
    const uint8_t* at = bytes_.data() + offset;
    if (headerRefused(at, n)) {
      malformed_ = true;
      break;
    }
    const uint32_t before = n;
    auto message = MakeMessage(at, n);
    // A decoded message must shrink n, or the loop would not advance.
    if (message ? n >= before : n > before) throw std::runtime_error("MakeMessage returned invalid size!");
    if (!message) break;
    offset += before - n;
    messages_.push_back(std::move(message));
    decoded = true;
  }
  // One erase after the loop shifts the leftover bytes once rather than per message. Messages
  // decoded ahead of a refused header stay queued.
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  needed_ = malformed_ ? 0 : bytesNeeded();
  return decoded;
}

void MessageBuffer::clear() {
  // A leftover count would make append hold back a new stream's first messages.
  needed_ = 0;
  bytes_.clear();
  messages_.clear();
  malformed_ = false;
}

}  // namespace qorv::ipc
