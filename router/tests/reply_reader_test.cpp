// The reader of the updater service's replies: what it reads is what a plain parse gives, and a
// thread's second reply goes into the result and payload its first left.

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>

#include "common_protocol/message.pb.h"
#include "router/reply_reader.h"
#include "router_test_support.h"

namespace qorv::router {
namespace {

// A tag of field `field` with wire type `type`, as base-128 bytes.
std::string tag(uint32_t field, uint32_t type) {
  std::string out;
  for (uint64_t v = static_cast<uint64_t>(field) << 3 | type;; v >>= 7) {
    out.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    if (v <= 0x7F) return out;
  }
}

protocol::Message reply(const std::string& text, const std::string& value) {
  protocol::Message m;
  m.set_msg_id("7");
  m.set_verb(protocol::Message::SET);
  m.set_path("/updates/plugin_installer_status");
  m.set_origin("peer");
  m.mutable_result()->set_code(protocol::Result::SUCCESS);
  m.mutable_result()->set_what(text);
  m.mutable_payload()->set_type_url("type.googleapis.com/x");
  m.mutable_payload()->set_value(value);
  return m;
}

// Replies of every shape the top-level scan steps over: fields unknown to the message in each wire
// type that exists (a base-128 number of ten bytes, 8 and 4 fixed bytes, a length-delimited field
// with a many-byte tag), lengths of one to three bytes, fixed fields of each size that end the bytes
// exactly, and a reply with a result alone.
TEST(ReplyReader, ASecondReplyReusesTheFirstsStorageAndReadsAsAPlainParse) {
  const std::string unknown_number = tag(9, 0) + std::string(9, '\xFF') + '\x01';
  const std::string unknown_fixed64 = tag(10, 1) + std::string(8, 'q');
  const std::string unknown_fixed32 = tag(11, 5) + std::string(4, 'q');
  const std::string unknown_bytes = tag(300000, 2) + '\x03' + "abc";
  protocol::Message result_only;  // none of the other replies' top-level strings
  result_only.mutable_result()->set_code(protocol::Result::NO_SUCH_PATH);
  const std::string cases[] = {
      reply("", "v").SerializeAsString(),
      reply(std::string(200, 'w'), std::string(20000, 'v')).SerializeAsString(),
      unknown_number + reply("n", "v").SerializeAsString(),
      reply("f", "v").SerializeAsString() + unknown_fixed64 + unknown_fixed32,
      reply("e", "v").SerializeAsString() + unknown_fixed32 + unknown_fixed64,
      unknown_bytes + reply("b", std::string(130, 'v')).SerializeAsString(),
      // Plain up to a text of wider characters, read the ordinary way from there.
      reply("\xc3\xa9t\xc3\xa9", "v").SerializeAsString(),
      result_only.SerializeAsString(),
  };
  for (const auto& first : cases) {
    for (const auto& second : cases) {
      SCOPED_TRACE(testing::Message() << first.size() << " then " << second.size());
      // Null when the first reply does not carry it: a reply that does gets one kept before.
      const void* result = nullptr;
      const void* payload = nullptr;
      {
        reply_reader reader;
        const protocol::Message* read = reader.read(first);
        ASSERT_NE(read, nullptr);
        if (read->has_result()) result = &read->result();
        if (read->has_payload()) payload = &read->payload();
      }
      reply_reader reader;
      const protocol::Message* read = reader.read(second);
      ASSERT_NE(read, nullptr);
      if (result != nullptr && read->has_result()) {
        EXPECT_EQ(&read->result(), result);
      }
      if (payload != nullptr && read->has_payload()) {
        EXPECT_EQ(&read->payload(), payload);
      }
      protocol::Message plain;
      ASSERT_TRUE(plain.ParseFromString(second));
      EXPECT_EQ(read->SerializeAsString(), plain.SerializeAsString());
    }
  }
}

// Storage up to 64 KiB is kept for the thread's next reply and larger storage let go: each string
// a reply carries.
TEST(ReplyReader, StringStorageIsKeptUpTo64KiB) {
  std::vector<test::message_string> strings = test::kept_message_strings();
  strings.push_back({"result text", [](protocol::Message& m) { return m.mutable_result()->mutable_what(); }});
  test::expect_storage_kept_up_to_64_KiB(strings, [](const test::message_string& string, size_t size) -> size_t {
    protocol::Message large = reply("r", "v");
    string.field(large)->assign(size, 'x');
    {
      reply_reader reader;
      EXPECT_NE(reader.read(large.SerializeAsString()), nullptr);
    }
    reply_reader reader;
    protocol::Message* read = reader.read(reply("r", "v").SerializeAsString());
    EXPECT_NE(read, nullptr);
    return read == nullptr ? 0 : string.field(*read)->capacity();
  });
}

// Bytes the allocator has handed out and not had back, all threads together.
size_t allocated() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A reply's storage beyond 64 KiB goes when its reader does, not at the thread's next reply.
TEST(ReplyReader, LargeStorageGoesWithItsReader) {
  constexpr size_t kLarge = 4 * 1024 * 1024;
  const std::string bytes = reply(std::string(kLarge, 'w'), "v").SerializeAsString();
  size_t before = 0;
  size_t holding = 0;
  size_t after = 0;
  std::thread([&] {
    before = allocated();
    {
      reply_reader reader;
      ASSERT_NE(reader.read(bytes), nullptr);
      holding = allocated();
    }
    after = allocated();
  }).join();
  if (holding < before + kLarge) GTEST_SKIP() << "the allocator's counts do not show the reply";
  EXPECT_LT(after, before + kLarge / 4) << "the reply's storage outlived its reader";
}

}  // namespace
}  // namespace qorv::router
