// Reading the updater service's replies into a message the reading thread keeps.
#include "router/reply_reader.h"

#include <climits>
#include <cstdint>
#include <memory>

#include "router/message_bytes.h"

namespace qorv::router {
namespace {

// The largest string whose storage a kept reply keeps for the next one.
constexpr size_t kKeptReplyString = 64 * 1024;

// A base-128 number at `at` (at most ten bytes), `at` moved past it; false when the bytes end first.
bool read_varint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70 && at < end; shift += 7) {
    const uint8_t byte = *at++;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Which of a message's sub-messages (result, payload) its bytes carry, from the tags of its top
// level alone. False when the bytes are not a plain sequence of fields (groups, a wire type
// that does not exist, a field running past the end): such bytes are read the ordinary way.
bool carried_sub_messages(std::string_view bytes, bool& result, bool& payload) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* const end = at + bytes.size();
  result = payload = false;
  while (at < end) {
    uint64_t tag = 0;
    uint64_t value = 0;
    if (!read_varint(at, end, tag) || tag > UINT32_MAX) return false;
    switch (tag & 7) {
      case 0:
        if (!read_varint(at, end, value)) return false;
        break;
      case 1:
        if (end - at < 8) return false;
        at += 8;
        break;
      case 5:
        if (end - at < 4) return false;
        at += 4;
        break;
      case 2:
        if (!read_varint(at, end, value) || value > static_cast<uint64_t>(end - at)) return false;
        if ((tag >> 3) == protocol::Message::kResultFieldNumber) result = true;
        if ((tag >> 3) == protocol::Message::kPayloadFieldNumber) payload = true;
        at += value;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

struct reply_reader::kept {
  protocol::Message message;
  std::unique_ptr<protocol::Result> result;
  std::unique_ptr<google::protobuf::Any> payload;
  bool busy = false;

  // Takes the sub-messages back, cleared, and lets go of any storage a large reply left.
  void put_back() {
    if (message.has_result()) {
      result.reset(message.release_result());
      result->Clear();
      if (result->what().capacity() > kKeptReplyString) result.reset();
    }
    if (message.has_payload()) {
      payload.reset(message.release_payload());
      payload->Clear();
      if (payload->value().capacity() > kKeptReplyString || payload->type_url().capacity() > kKeptReplyString) payload.reset();
    }
    message.Clear();
    if (message.msg_id().capacity() > kKeptReplyString || message.path().capacity() > kKeptReplyString ||
        message.origin().capacity() > kKeptReplyString)
      message = protocol::Message();
  }
};

reply_reader::kept& reply_reader::slot() {
  thread_local kept k;
  return k;
}

reply_reader::reply_reader() : kept_(slot().busy ? nullptr : &slot()) {
  if (kept_ != nullptr) kept_->busy = true;
}

reply_reader::~reply_reader() {
  if (kept_ == nullptr) return;
  if (used_) kept_->put_back();
  kept_->busy = false;
}

protocol::Message* reply_reader::read(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  const int size = static_cast<int>(bytes.size());
  if (kept_ == nullptr) return own_.ParseFromArray(bytes.data(), size) ? &own_ : nullptr;
  // The message is as the last reader put it back, cleared, unless this one read before: a
  // second read starts afresh too.
  if (used_) kept_->put_back();
  used_ = true;
  protocol::Message& message = kept_->message;
  if (message_bytes::read_plain(bytes, message, kept_->result, kept_->payload)) return &message;
  kept_->put_back();  // what the plain read left goes before the ordinary parse
  bool result = false;
  bool payload = false;
  if (!carried_sub_messages(bytes, result, payload))
    return message.ParseFromArray(bytes.data(), size) ? &message : nullptr;
  if (result) message.set_allocated_result(kept_->result ? kept_->result.release() : new protocol::Result);
  if (payload) message.set_allocated_payload(kept_->payload ? kept_->payload.release() : new google::protobuf::Any);
  const google::protobuf::stringpiece_internal::StringPiece in(bytes.data(), bytes.size());
  return message.ParseFrom<google::protobuf::MessageLite::kMerge>(in) ? &message : nullptr;
}

}  // namespace qorv::router
