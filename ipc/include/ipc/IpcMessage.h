#pragma once
// IPC messages: a type and a payload, each a byte string behind a 4-byte big-endian length, and
// the receive buffer that cuts a byte stream into such messages again.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::ipc {

class IpcMessage {
 public:
  IpcMessage(std::string_view type, std::string payload) : type(type), payload(std::move(payload)) {}
  std::string type;
  std::string payload;
};

// The encoded message (8 + T + P bytes), or an empty vector when the type or payload is empty.
std::vector<uint8_t> SerializeMessage(const IpcMessage& message);
// One length-prefixed field of `available` bytes: the field's bytes when complete, the available
// part when `partial` is allowed, else empty. Throws std::invalid_argument("Buffer null pointer").
std::string readField(const uint8_t* data, uint32_t available, bool partial = false);
// One message from the front of `data`, reducing `remaining` by the bytes it took; none when the
// message is not complete yet.
std::unique_ptr<IpcMessage> MakeMessage(const uint8_t* data, uint32_t& remaining);
std::string GetMessagePayload(const IpcMessage& message);

// Reassembles messages from received bytes. Owned and used by one owner under the owner's lock.
//
// The bytes come from a peer, so the buffer refuses what can never become a valid message: a
// field of length 0, a type longer than kMaxTypeLength, or a field longer than `maxMessageSize`.
// It then turns malformed, decodes nothing more and takes no more bytes until cleared; the owner
// is expected to drop the stream. It remembers how many bytes the message in progress needs, so
// a message that arrives a byte at a time costs time linear in its size.
class MessageBuffer {
 public:
  // Every type this system sends is a short word ("protobuf").
  static constexpr uint32_t kMaxTypeLength = 256;

  explicit MessageBuffer(uint64_t maxMessageSize = 0xFFFFFFFEull) : maxMessageSize_(maxMessageSize) {}

  // Appends and decodes; true when this call decoded at least one message.
  bool append(const std::vector<uint8_t>& received);
  bool append(const uint8_t* data, size_t size);
  // Decodes without copying: when nothing is held from earlier appends, every message that lies
  // whole in `data` goes to onMessage(type, payload) as views into `data`, and only an incomplete
  // rest is kept. Otherwise the bytes are appended and the messages wait in messages().
  template <class F>
  void consume(const uint8_t* data, size_t size, F&& onMessage) {
    if (size == 0 || malformed_) return;
    if (!bytes_.empty()) {
      append(data, size);
      return;
    }
    size_t offset = 0;
    std::string_view type;
    std::string_view payload;
    while (nextInPlace(data, size, offset, type, payload)) onMessage(type, payload);
    if (!malformed_ && offset < size) append(data + offset, size - offset);
  }
  // The decoded messages not yet taken, oldest first.
  std::deque<std::unique_ptr<IpcMessage>>& messages() { return messages_; }
  bool malformed() const { return malformed_; }
  size_t pendingBytes() const { return bytes_.size(); }
  // Forgets everything held (a new stream starts).
  void clear();

 private:
  bool headerRefused(const uint8_t* data, uint32_t n) const;
  // The whole message at data[offset..size) as views, moving `offset` past it; false when it is
  // not complete (or is refused: malformed_ is then set).
  bool nextInPlace(const uint8_t* data, size_t size, size_t& offset, std::string_view& type, std::string_view& payload);
  // The bytes the message at the front of `bytes_` needs before decoding can make progress.
  uint64_t bytesNeeded() const;

  std::vector<uint8_t> bytes_;
  uint64_t needed_ = 0;
  std::deque<std::unique_ptr<IpcMessage>> messages_;
  uint64_t maxMessageSize_;
  bool malformed_ = false;
};

}  // namespace qorv::ipc
