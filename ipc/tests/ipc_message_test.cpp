// The IPC message encoding and the receive buffer.

#include <gtest/gtest.h>

#include "ipc/IpcMessage.h"

namespace qorv::ipc {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> encode(const std::string& type, const std::string& payload) {
  return SerializeMessage(IpcMessage(type, payload));
}

TEST(IpcMessage, EncodesBigEndianFields) {
  auto out = encode("protobuf", "0123456789");
  ASSERT_EQ(out.size(), 26u);
  const std::vector<uint8_t> head{0, 0, 0, 8, 'p', 'r', 'o', 't', 'o', 'b', 'u', 'f', 0, 0, 0, 10};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  EXPECT_TRUE(encode("", "x").empty());
  EXPECT_TRUE(encode("t", "").empty());
}

TEST(IpcMessage, ReadFieldRules) {
  EXPECT_THROW(readField(nullptr, 4), std::invalid_argument);
  const std::vector<uint8_t> field{0, 0, 0, 5, 'a', 'b', 'c'};
  EXPECT_EQ(readField(field.data(), 3), "");
  EXPECT_EQ(readField(field.data(), 7), "");
  EXPECT_EQ(readField(field.data(), 7, true), "abc");
}

TEST(MessageBuffer, TwoMessagesInOneAppendAndATail) {
  MessageBuffer buffer;
  auto a = encode("protobuf", "first");
  auto b = encode("protobuf", "second");
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), b.begin(), b.begin() + 3);
  EXPECT_TRUE(buffer.append(all));
  ASSERT_EQ(buffer.messages().size(), 2u);
  EXPECT_EQ(buffer.messages()[0]->payload, "first");
  EXPECT_EQ(buffer.messages()[1]->payload, "second");
  EXPECT_EQ(buffer.pendingBytes(), 3u);
}

TEST(MessageBuffer, SplitAtEveryBoundary) {
  auto m = encode("protobuf", "payload bytes");
  for (size_t cut = 1; cut < m.size(); ++cut) {
    MessageBuffer buffer;
    EXPECT_FALSE(buffer.append({m.begin(), m.begin() + static_cast<long>(cut)})) << cut;
    EXPECT_TRUE(buffer.append({m.begin() + static_cast<long>(cut), m.end()})) << cut;
    ASSERT_EQ(buffer.messages().size(), 1u);
    EXPECT_EQ(buffer.messages().front()->payload, "payload bytes");
    EXPECT_EQ(buffer.pendingBytes(), 0u);
  }
}

TEST(MessageBuffer, LargeAnnouncedLengthWaits) {
  MessageBuffer buffer;
  EXPECT_FALSE(buffer.append({0, 0, 0, 8, 'p', 'r', 'o', 't', 'o', 'b', 'u', 'f', 0x7F, 0, 0, 0, 'x'}));
  EXPECT_FALSE(buffer.malformed());
  EXPECT_EQ(buffer.pendingBytes(), 17u);
}

// What can never become a message turns the buffer malformed instead of stalling it for good.
TEST(MessageBuffer, RefusesWhatCanNeverDecode) {
  struct Row {
    const char* what;
    std::vector<uint8_t> input;
  } rows[] = {
      {"type of length 0", {0, 0, 0, 0, 0, 0, 0, 1, 'x'}},
      {"payload of length 0", {0, 0, 0, 1, 't', 0, 0, 0, 0}},
      {"type longer than the maximum", {0, 0, 1, 0, 't'}},
      {"payload longer than the maximum", {0, 0, 0, 1, 't', 0, 0, 1, 1}},
      {"text garbage", bytes("garbage bytes!")},
  };
  for (const auto& row : rows) {
    MessageBuffer buffer(64);
    EXPECT_FALSE(buffer.append(row.input)) << row.what;
    EXPECT_TRUE(buffer.malformed()) << row.what;
    EXPECT_FALSE(buffer.append(encode("t", "p"))) << row.what;
    buffer.clear();
    EXPECT_FALSE(buffer.malformed());
    EXPECT_TRUE(buffer.append(encode("t", "p"))) << row.what;
  }
}

TEST(MessageBuffer, MessagesBeforeAMalformedOneAreKept) {
  MessageBuffer buffer(64);
  auto all = encode("protobuf", "ok");
  all.insert(all.end(), {0, 0, 0, 0});
  EXPECT_TRUE(buffer.append(all));
  EXPECT_EQ(buffer.messages().size(), 1u);
  EXPECT_TRUE(buffer.malformed());
}

// Every type this system sends is a short word: a longer one is refused as soon as its length is
// read, whatever the largest message allowed.
TEST(MessageBuffer, TypeLongerThanAnyTypeIsRefused) {
  MessageBuffer buffer;
  EXPECT_FALSE(buffer.append({0, 0, 1, 1}));
  EXPECT_TRUE(buffer.malformed());
  MessageBuffer fits;
  std::vector<uint8_t> longest = encode(std::string(MessageBuffer::kMaxTypeLength, 't'), "p");
  EXPECT_TRUE(fits.append(longest));
}

// A large message delivered one byte per append decodes once, at its last byte, and bytes that
// follow it are kept.
TEST(MessageBuffer, MessageDrippedAByteAtATime) {
  const std::string payload(1 << 20, 'x');
  auto m = encode("protobuf", payload);
  m.push_back(0);
  MessageBuffer buffer;
  size_t decoded_at = 0;
  for (size_t i = 0; i < m.size(); ++i)
    if (buffer.append({m[i]})) decoded_at = i;
  EXPECT_EQ(decoded_at, m.size() - 2);
  ASSERT_EQ(buffer.messages().size(), 1u);
  EXPECT_EQ(buffer.messages().front()->payload, payload);
  EXPECT_EQ(buffer.pendingBytes(), 1u);
}

// In-place decoding hands out views into the caller's bytes for whole messages and keeps only a
// straddling rest; once something is held, bytes take the copying road until it drains.
TEST(MessageBuffer, ConsumeDecodesInPlaceAndKeepsOnlyTheRest) {
  auto stream = encode("protobuf", "one");
  const auto second = encode("protobuf", "two");
  const auto third = encode("protobuf", "three");
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.begin() + 5);  // mid type field
  MessageBuffer buffer;
  std::vector<std::string> seen;
  const std::vector<uint8_t>* source = &stream;
  const auto collect = [&](std::string_view type, std::string_view payload) {
    EXPECT_EQ(type, "protobuf");
    EXPECT_GE(payload.data(), reinterpret_cast<const char*>(source->data()));
    EXPECT_LE(payload.data() + payload.size(), reinterpret_cast<const char*>(source->data() + source->size()));
    seen.emplace_back(payload);
  };
  buffer.consume(stream.data(), stream.size(), collect);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(buffer.pendingBytes(), 5u);
  EXPECT_TRUE(buffer.messages().empty());

  // The rest of the third message and a whole fourth: both through the held bytes.
  std::vector<uint8_t> next(third.begin() + 5, third.end());
  const auto fourth = encode("protobuf", "four");
  next.insert(next.end(), fourth.begin(), fourth.end());
  source = &next;
  buffer.consume(next.data(), next.size(), collect);
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_EQ(buffer.messages().size(), 2u);
  EXPECT_EQ(buffer.messages()[0]->payload, "three");
  EXPECT_EQ(buffer.messages()[1]->payload, "four");
  EXPECT_EQ(buffer.pendingBytes(), 0u);
  buffer.messages().clear();

  // Drained: in place again; a refused header turns the buffer malformed and keeps nothing.
  const auto fifth = encode("protobuf", "five");
  source = &fifth;
  buffer.consume(fifth.data(), fifth.size(), collect);
  EXPECT_EQ(seen.back(), "five");
  const std::vector<uint8_t> refused{0, 0, 0, 0, 0, 0, 0, 1, 'x'};
  source = &refused;
  buffer.consume(refused.data(), refused.size(), collect);
  EXPECT_TRUE(buffer.malformed());
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace qorv::ipc
