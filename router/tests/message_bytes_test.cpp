// The envelope's bytes written and read directly: the same as protobuf's serialiser writes and its
// parser reads, and anything outside the plain shapes left to protobuf.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common_protocol/message.pb.h"
#include "router/message_bytes.h"

namespace qorv::router {
namespace {

// An envelope with all its parts present. The mutable_ calls create the result and the payload, so
// both exist even when text and value are empty.
protocol::Message full(const std::string& text, const std::string& value) {
  protocol::Message m;
  m.set_msg_id("42");
  m.set_verb(protocol::Message::SET);
  m.set_path("/updates/plugin_installer_status");
  m.set_origin("plugin_installer");
  m.mutable_result()->set_code(protocol::Result::SUCCESS);
  m.mutable_result()->set_what(text);
  m.mutable_payload()->set_type_url("type.googleapis.com/qorv.x");
  m.mutable_payload()->set_value(value);
  return m;
}

std::vector<protocol::Message> shapes() {
  std::vector<protocol::Message> out;
  out.emplace_back();                                          // nothing set
  // The explicit length 3 keeps the leading zero byte; built from the bare literal, the string
  // would end before it and be empty.
  out.push_back(full("", std::string("\0\xff\x80", 3)));      // bytes of any value
  // A length carries 7 bits per byte: 300 is above 127 and takes two bytes, 70000 is above 16383
  // and takes three. The lengths of the enclosing result and payload grow with them.
  out.push_back(full(std::string(300, 'w'), std::string(70000, 'v')));  // lengths of 2 and 3 bytes
  auto negative = full("no", "v");
  // A negative enum is sign-extended to 64 bits before it is written, and 64 bits at 7 per byte
  // need ten bytes.
  negative.mutable_result()->set_code(protocol::Result::UNREACHABLE);  // ten bytes on the wire
  out.push_back(negative);
  auto empty_parts = full("", "");
  empty_parts.mutable_result()->set_code(protocol::Result::INVALID);  // present but empty
  out.push_back(empty_parts);
  protocol::Message odd_verb;
  // 1000 goes out as the two bytes e8 07, so the verb can't be assumed to fit in one.
  odd_verb.set_verb(static_cast<protocol::Message::Verb>(1000));
  odd_verb.set_origin("\xc3\xa9t\xc3\xa9");  // wider characters are written as they are
  out.push_back(odd_verb);
  return out;
}

TEST(MessageBytes, WritesWhatTheSerialiserWritesAndLeavesUnknownFieldsToIt) {
  const auto all = shapes();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const protocol::Message& m = all[i];
    size_t size = 0;
    ASSERT_TRUE(message_bytes::size_of(m, size));
    const std::string expected = m.SerializeAsString();
    ASSERT_EQ(size, expected.size());
    // One byte more than size_of announced. The '#' in it must survive, which shows that write
    // stays within the announced size.
    std::string written(size + 1, '#');
    const auto* begin = reinterpret_cast<uint8_t*>(written.data());
    // write returns the position just past its last byte, so the distance from the start is the
    // count written.
    EXPECT_EQ(message_bytes::write(m, reinterpret_cast<uint8_t*>(written.data())) - begin, static_cast<long>(size));
    EXPECT_EQ(written.substr(0, size), expected);
    EXPECT_EQ(written.back(), '#');
  }
  // Unknown fields at each level are protobuf's to write back.
  const std::string unknown = std::string("\x48\x01", 2);  // field 9, a number
  // Level 0 puts the unknown field in the envelope itself, 1 in the result, 2 in the payload; one
  // at any of them must make size_of return false.
  for (int level = 0; level < 3; ++level) {
    protocol::Message m = full("t", "v");
    google::protobuf::Message* part = &m;
    if (level == 1) part = m.mutable_result();
    if (level == 2) part = m.mutable_payload();
    ASSERT_TRUE(part->MergeFromString(unknown));
    size_t size = 0;
    EXPECT_FALSE(message_bytes::size_of(m, size)) << level;
    // Even when it returns false, size_of has filled in the full serialised size, unknown field
    // included.
    EXPECT_EQ(size, m.SerializeAsString().size()) << level;
  }
}

// Bytes the direct reader takes (and then reads as the parser does) or leaves to the parser.
TEST(MessageBytes, ReadsOnlyPlainShapesAndThoseAsTheParserDoes) {
  const std::string ok = full("done", std::string("\x01\xfe", 2)).SerializeAsString();
  struct Case {
    const char* name;
    std::string bytes;
    // Whether read_plain must take the bytes. False covers both malformed input and valid input
    // that is left to the parser, such as a non-ASCII path.
    bool plain;
  };
  // A tag byte is the field number times 8 plus the wire type: 0x2a is field 5 with a length (the
  // result), 0x32 field 6 (the payload). The merged case cuts ok at its first 0x2a, so it relies
  // on no earlier byte having that value. Literals holding a zero byte need their explicit length.
  // The verb limits: ff ff ff ff 07 is 2^31 - 1, and 80 80 80 80 08 is 2^31, one too many.
  const Case cases[] = {
      {"empty", "", true},
      {"every field", ok, true},
      {"long strings", full(std::string(200, 'w'), std::string(20000, 'v')).SerializeAsString(), true},
      {"a result and a payload twice (merged)", ok + ok.substr(ok.find('\x2a')), true},
      {"empty result and payload", std::string("\x2a\x00\x32\x00", 4), true},
      {"a length in more bytes than it needs", std::string("\x0a\x82\x00hi", 5), true},
      {"a length in six bytes (the parser takes five at most)", std::string("\x0a\x82\x80\x80\x80\x80\x00hi", 9), false},
      {"an explicit zero code", std::string("\x2a\x02\x08\x00", 4), true},
      {"a negative code", full("n", "v").SerializeAsString() + std::string("\x2a\x0b\x08\xf7\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13), false},
      {"the largest verb in five bytes", std::string("\x10\xff\xff\xff\xff\x07", 6), true},
      {"a verb past int32", std::string("\x10\x80\x80\x80\x80\x08", 6), false},
      {"a non-ASCII path", std::string("\x1a\x02\xc3\xa9", 4), false},
      {"an invalid UTF-8 origin", std::string("\x22\x01\xff", 3), false},
      {"a non-ASCII type url", std::string("\x32\x03\x0a\x01\x80", 5), false},
      {"a non-ASCII text", std::string("\x2a\x03\x12\x01\xc3", 5), false},
      {"an unknown field", ok + std::string("\x48\x01", 2), false},
      {"an unknown field in the result", std::string("\x2a\x02\x18\x01", 4), false},
      {"an unknown field in the payload", std::string("\x32\x02\x18\x01", 4), false},
      {"a tag in two bytes", std::string("\x8a\x00\x01x", 4), false},
      {"a known field in another wire type", std::string("\x0d\x01\x02\x03\x04", 5), false},
      {"a code as a length", std::string("\x2a\x02\x0a\x00", 4), false},
      {"a value as a number", std::string("\x32\x02\x10\x01", 4), false},
      {"a length past the end", std::string("\x1a\x05") + "abc", false},
      {"a sub-message past its end", std::string("\x2a\x02\x12\x05xy", 5), false},
      {"a number cut short", std::string("\x10\x80", 2), false},
      {"field zero", std::string("\x00\x01", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Message read;
    // Both spares stay null in this test, so read_plain has to provide a result or payload without
    // them.
    std::unique_ptr<protocol::Result> spare_result;
    std::unique_ptr<google::protobuf::Any> spare_payload;
    ASSERT_EQ(message_bytes::read_plain(c.bytes, read, spare_result, spare_payload), c.plain);
    // After a refusal nothing is checked about what read holds, so don't rely on its contents
    // then.
    if (!c.plain) continue;
    protocol::Message plain;
    ASSERT_TRUE(plain.ParseFromString(c.bytes));
    EXPECT_EQ(read.has_result(), plain.has_result());
    EXPECT_EQ(read.has_payload(), plain.has_payload());
    // Compared with the parser's message written again, not with c.bytes, because input may be
    // longer than its plain form: 0a 82 00 "hi" is written back as 0a 02 "hi".
    EXPECT_EQ(read.SerializeAsString(), plain.SerializeAsString());
  }
}

// The spares are attached, not copied, and only for the parts the bytes carry.
TEST(MessageBytes, AttachesTheSparePartsTheBytesCarry) {
  // A result of two bytes holding code 1, and no payload.
  const std::string only_result = std::string("\x2a\x02\x08\x01", 4);
  protocol::Message read;
  auto spare_result = std::make_unique<protocol::Result>();
  auto spare_payload = std::make_unique<google::protobuf::Any>();
  // The address is noted before the call because the unique_ptr gives up its object; the same
  // address inside read then proves that nothing was copied.
  const protocol::Result* result = spare_result.get();
  ASSERT_TRUE(message_bytes::read_plain(only_result, read, spare_result, spare_payload));
  EXPECT_EQ(&read.result(), result);
  // Ownership has passed to read, so the caller needs a new spare before the next message with a
  // result.
  EXPECT_EQ(spare_result, nullptr);
  EXPECT_FALSE(read.has_payload());
  // The spare that wasn't needed stays with the caller.
  EXPECT_NE(spare_payload, nullptr);
}

}  // namespace
}  // namespace qorv::router
