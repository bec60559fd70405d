// The message envelope's bytes for the proxy's common shapes, written and read directly.
#include "router/message_bytes.h"

#include <climits>
#include <cstring>

namespace qorv::router::message_bytes {
namespace {

// Tags (field number << 3 | wire type) of the envelope's fields: 0 a number, 2 a length.
constexpr uint8_t kMsgId = 1 << 3 | 2;
constexpr uint8_t kVerb = 2 << 3 | 0;
constexpr uint8_t kPath = 3 << 3 | 2;
constexpr uint8_t kOrigin = 4 << 3 | 2;
constexpr uint8_t kResult = 5 << 3 | 2;
constexpr uint8_t kPayload = 6 << 3 | 2;
// Of a result, and of a payload (an Any).
constexpr uint8_t kCode = 1 << 3 | 0;
constexpr uint8_t kWhat = 2 << 3 | 2;
constexpr uint8_t kTypeUrl = 1 << 3 | 2;
constexpr uint8_t kValue = 2 << 3 | 2;

// An enum's value as the wire carries it: a negative one sign-extended to ten bytes.
uint64_t wire_number(int value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

size_t number_size(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

size_t string_size(const std::string& s) { return s.empty() ? 0 : 1 + number_size(s.size()) + s.size(); }

size_t enum_size(int value) { return value == 0 ? 0 : 1 + number_size(wire_number(value)); }

uint8_t* put_number(uint8_t* at, uint64_t value) {
  for (; value >= 0x80; value >>= 7) *at++ = static_cast<uint8_t>(value | 0x80);
  *at++ = static_cast<uint8_t>(value);
  return at;
}

uint8_t* put_string(uint8_t* at, uint8_t tag, const std::string& s) {
  if (s.empty()) return at;
  *at++ = tag;
  at = put_number(at, s.size());
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

uint8_t* put_enum(uint8_t* at, uint8_t tag, int value) {
  if (value == 0) return at;
  *at++ = tag;
  return put_number(at, wire_number(value));
}

size_t result_size(const protocol::Result& r) { return enum_size(r.code()) + string_size(r.what()); }

size_t payload_size(const google::protobuf::Any& p) { return string_size(p.type_url()) + string_size(p.value()); }

// A base-128 number of at most five bytes that fits an int32 without its sign: the lengths and
// codes of ordinary traffic. Anything longer or larger is left to the ordinary parser.
bool read_small(const uint8_t*& at, const uint8_t* end, uint32_t& value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 35 && at < end; shift += 7) {
    const uint8_t byte = *at++;
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      if (v > static_cast<uint64_t>(INT_MAX)) return false;
      value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

// The bytes of a length-delimited field, `at` moved past them.
bool read_field(const uint8_t*& at, const uint8_t* end, std::string_view& field) {
  uint32_t length = 0;
  if (!read_small(at, end, length) || length > static_cast<size_t>(end - at)) return false;
  field = std::string_view(reinterpret_cast<const char*>(at), length);
  at += length;
  return true;
}

bool ascii(std::string_view s) {
  // Eight characters a step: the high bits of all of them at once.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t high = 0;
  size_t at = 0;
  for (; at + 8 <= s.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + at, 8);
    high |= word;
  }
  for (; at < s.size(); ++at) high |= static_cast<unsigned char>(s[at]);
  return (high & kHigh) == 0;
}

// A string field whose characters are all ASCII (valid UTF-8 without a closer look).
bool read_text(const uint8_t*& at, const uint8_t* end, std::string* into) {
  std::string_view field;
  if (!read_field(at, end, field) || !ascii(field)) return false;
  into->assign(field.data(), field.size());
  return true;
}

bool read_result(std::string_view bytes, protocol::Result& result) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* const end = at + bytes.size();
  while (at < end) {
    const uint8_t tag = *at++;
    uint32_t code = 0;
    if (tag == kCode && read_small(at, end, code)) {
      result.set_code(static_cast<protocol::Result::Code>(code));
    } else if (tag != kWhat || !read_text(at, end, result.mutable_what())) {
      return false;
    }
  }
  return true;
}

bool read_payload(std::string_view bytes, google::protobuf::Any& payload) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* const end = at + bytes.size();
  while (at < end) {
    const uint8_t tag = *at++;
    std::string_view value;
    if (tag == kValue && read_field(at, end, value)) {
      payload.mutable_value()->assign(value.data(), value.size());
    } else if (tag != kTypeUrl || !read_text(at, end, payload.mutable_type_url())) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool size_of(const protocol::Message& message, size_t& size) {
  size_t known = string_size(message.msg_id()) + enum_size(message.verb()) + string_size(message.path()) +
         string_size(message.origin());
  if (message.has_result()) {
    const size_t inner = result_size(message.result());
    known += 1 + number_size(inner) + inner;
  }
  if (message.has_payload()) {
    const size_t inner = payload_size(message.payload());
    known += 1 + number_size(inner) + inner;
  }
  // Protobuf's size counts unknown fields too (each at least a tag and a byte), the known ones
  // alone come to the same size: equal sizes mean there are none. Cheaper than asking reflection
  // at each level.
  size = message.ByteSizeLong();
  return known == size;
}

uint8_t* write(const protocol::Message& message, uint8_t* at) {
  at = put_string(at, kMsgId, message.msg_id());
  at = put_enum(at, kVerb, message.verb());
  at = put_string(at, kPath, message.path());
  at = put_string(at, kOrigin, message.origin());
  if (message.has_result()) {
    const protocol::Result& r = message.result();
    *at++ = kResult;
    at = put_number(at, result_size(r));
    at = put_enum(at, kCode, r.code());
    at = put_string(at, kWhat, r.what());
  }
  if (message.has_payload()) {
    const google::protobuf::Any& p = message.payload();
    *at++ = kPayload;
    at = put_number(at, payload_size(p));
    at = put_string(at, kTypeUrl, p.type_url());
    at = put_string(at, kValue, p.value());
  }
  return at;
}

bool read_plain(std::string_view bytes, protocol::Message& message, std::unique_ptr<protocol::Result>& spare_result,
                std::unique_ptr<google::protobuf::Any>& spare_payload) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* const end = at + bytes.size();
  while (at < end) {
    const uint8_t tag = *at++;
    bool read = false;
    std::string_view inner;
    switch (tag) {
      case kMsgId:
        read = read_text(at, end, message.mutable_msg_id());
        break;
      case kVerb: {
        uint32_t verb = 0;
        read = read_small(at, end, verb);
        if (read) message.set_verb(static_cast<protocol::Message::Verb>(verb));
        break;
      }
      case kPath:
        read = read_text(at, end, message.mutable_path());
        break;
      case kOrigin:
        read = read_text(at, end, message.mutable_origin());
        break;
      case kResult:
        if (!read_field(at, end, inner)) return false;
        // A field given twice is read into the same message, as the parser merges it.
        if (!message.has_result())
          message.set_allocated_result(spare_result ? spare_result.release() : new protocol::Result);
        read = read_result(inner, *message.mutable_result());
        break;
      case kPayload:
        if (!read_field(at, end, inner)) return false;
        if (!message.has_payload())
          message.set_allocated_payload(spare_payload ? spare_payload.release() : new google::protobuf::Any);
        read = read_payload(inner, *message.mutable_payload());
        break;
      default:
        break;
    }
    if (!read) return false;
  }
  return true;
}

}  // namespace qorv::router::message_bytes
