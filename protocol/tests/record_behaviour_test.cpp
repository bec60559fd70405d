// How records behave beyond their bytes: names of verbs and codes, open enums, oneofs, merges,
// unknown fields, maps and comparison.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common_protocol/installer.pb.h"
#include "common_protocol/message.pb.h"
#include "common_protocol/settings.pb.h"
#include "common_protocol/updates.pb.h"
#include "protocol/app_permissions.pb.h"
#include "protocol/envelope.h"
#include "protocol/integrations.pb.h"
#include "protocol/util.pb.h"

namespace qorv::protocol {
namespace {

using google::protobuf::util::MessageDifferencer;

// Both lookups take plain numbers, so values off the wire can be passed unchecked: a number
// without a name gives an empty text. Zero is a declared verb called INVALID, and result codes may
// be negative, down to -15 here with nothing at -16.
TEST(EnvelopeNames, VerbAndResultCodeNames) {
  EXPECT_EQ(verb_name(Message::GET), "GET");
  EXPECT_EQ(verb_name(Message::OPTIONS), "OPTIONS");
  EXPECT_EQ(verb_name(0), "INVALID");
  EXPECT_EQ(verb_name(99), "");
  EXPECT_EQ(verb_name(-1), "");
  EXPECT_EQ(result_code_name(Result::NO_SUCH_PATH), "NO_SUCH_PATH");
  EXPECT_EQ(result_code_name(1), "SUCCESS");
  EXPECT_EQ(result_code_name(-15), "QUS_ERROR");
  EXPECT_EQ(result_code_name(-16), "");
}

// Parsing keeps an unnamed enum value in the field itself. Code that switches over verbs must
// therefore expect numbers outside the declared names.
TEST(Envelope, UndeclaredVerbSurvivesParseAndCopy) {
  Message envelope;
  envelope.set_verb(static_cast<Message::Verb>(99));
  Message parsed;
  ASSERT_TRUE(parsed.ParseFromString(envelope.SerializeAsString()));
  Message copy(parsed);
  EXPECT_EQ(static_cast<int>(copy.verb()), 99);
  EXPECT_EQ(verb_name(copy.verb()), "");
}

TEST(Envelope, MergeTakesNonEmptyValuesAndMergesPresentRecords) {
  Message target;
  target.set_msg_id("1");
  target.set_path("/a");
  target.set_verb(Message::GET);
  target.mutable_result()->set_what("kept");
  Message source;
  source.set_path("/b");
  source.mutable_result()->set_code(Result::SUCCESS);
  target.MergeFrom(source);
  EXPECT_EQ(target.msg_id(), "1");
  EXPECT_EQ(target.path(), "/b");
  // The source's verb is 0, which counts as not set, so GET stays. A merge can thus never reset
  // such a field to zero.
  EXPECT_EQ(target.verb(), Message::GET);
  EXPECT_EQ(target.result().code(), Result::SUCCESS);
  // Present on both sides, result is merged field by field: the code comes from the source, and
  // the text the source left empty survives.
  EXPECT_EQ(target.result().what(), "kept");
  EXPECT_FALSE(target.has_payload());
}

TEST(Envelope, UnknownFieldsAreKeptWrittenLastAndCleared) {
  // Field 9 (varint 5) is not declared; it precedes field 3 on the wire.
  const std::string bytes("\x48\x05\x1a\x02/a", 6);
  Message envelope;
  ASSERT_TRUE(envelope.ParseFromString(bytes));
  EXPECT_EQ(envelope.path(), "/a");
  // The tag 48 is field 9 as a varint and 1a is field 3 with a length. Declared fields are written
  // first, so the output has the same six bytes in another order; equal content does not mean
  // equal bytes after a round trip.
  EXPECT_EQ(envelope.SerializeAsString(), std::string("\x1a\x02/a\x48\x05", 6));
  Message copy;
  copy.CopyFrom(envelope);
  EXPECT_EQ(copy.SerializeAsString(), envelope.SerializeAsString());
  copy.Clear();
  EXPECT_TRUE(copy.SerializeAsString().empty());
}

TEST(Records, RepeatedNumbersParsePackedOrOneByOne) {
  RegistrationTokens tokens;
  // The bytes mix both forms: 08 01 is a single 1, 0a 02 02 03 a packed 2 and 3, and 08 04 a
  // single 4. They are appended in wire order and written back as one packed field.
  ASSERT_TRUE(tokens.ParseFromString(std::string("\x08\x01\x0a\x02\x02\x03\x08\x04", 8)));
  ASSERT_EQ(tokens.tokens_size(), 4);
  EXPECT_EQ(tokens.tokens(3), 4u);
  EXPECT_EQ(tokens.SerializeAsString(), std::string("\x0a\x04\x01\x02\x03\x04", 6));
}

TEST(Records, TheLastOneofMemberOnTheWireWins) {
  settings::KeyValue value;
  // string_value "x", then int_value 3.
  ASSERT_TRUE(value.ParseFromString(std::string("\x3a\x01x\x30\x03", 5)));
  EXPECT_EQ(value.value_case(), settings::KeyValue::kIntValue);
  EXPECT_EQ(value.string_value(), "");

  integrations::InstanceInfo info;
  // Field 2 comes before field 1, and the later one wins. The literals are split because b and a
  // are hex digits and would otherwise be read as part of the escape \x01.
  ASSERT_TRUE(info.ParseFromString(std::string("\x12\x01" "b" "\x0a\x01" "a", 6)));
  EXPECT_EQ(info.integration_identification_case(), integrations::InstanceInfo::kIntegrationGuid);
  EXPECT_EQ(info.integration_guid(), "a");
}

TEST(Records, ColorNotationsReplaceEachOther) {
  util::Color color;
  color.mutable_rgba()->set_red(0.5f);
  // Even an empty text selects hex and drops rgba; for a oneof the act of setting counts, not the
  // value.
  color.set_hex("");
  EXPECT_EQ(color.color_types_case(), util::Color::kHex);
  EXPECT_FALSE(color.has_rgba());
  util::Color target;
  target.mutable_hsv()->set_hue(10);
  target.mutable_hsv()->set_value(3);
  util::Color source;
  source.mutable_hsv()->set_hue(20);
  source.set_tag("t");
  // Both sides hold hsv, so the records are merged: hue becomes 20 and value keeps its 3, which
  // the source left at zero.
  target.MergeFrom(source);
  EXPECT_EQ(target.hsv().hue(), 20);
  EXPECT_EQ(target.hsv().value(), 3);
  EXPECT_EQ(target.tag(), "t");
}

TEST(Records, MapKeepsTheLaterOfTwoEntriesWithOneKey) {
  updates::Depot_Reinstall reinstall;
  // Each entry is 1a 06 (field 3, six bytes) followed by key "k" and value "1" or "2", eight bytes
  // in all. The later entry replaces the earlier one and no error is raised.
  ASSERT_TRUE(reinstall.ParseFromString(std::string(
      "\x1a\x06\x0a\x01k\x12\x01" "1" "\x1a\x06\x0a\x01k\x12\x01" "2", 16)));
  ASSERT_EQ(reinstall.custom_tags().size(), 1u);
  EXPECT_EQ(reinstall.custom_tags().at("k"), "2");
}

TEST(Records, PermissionFlagsMergeOnlyTrueValues) {
  app_permissions::Permissions source;
  source.mutable_analytics()->set_value(false);
  app_permissions::Permissions with_true;
  with_true.mutable_analytics()->set_value(true);
  // The source's flag is present but false, and false is the zero value, so the true stays.
  // Revoking a permission takes more than merging in a false one.
  with_true.MergeFrom(source);
  EXPECT_TRUE(with_true.analytics().value());
  app_permissions::Permissions empty;
  empty.MergeFrom(source);
  // Presence does travel with a merge, though the false value inside adds nothing.
  EXPECT_TRUE(empty.has_analytics());
  EXPECT_FALSE(empty.analytics().value());
  empty.Clear();
  EXPECT_FALSE(empty.has_analytics());
  EXPECT_FALSE(empty.dfu().value());  // an absent flag reads as the default record
}

TEST(Records, ComparisonTellsAnEmptyRecordFromAnAbsentOne) {
  installer::CommandLineConditional a, b;
  a.mutable_command()->set_executable("x.exe");
  b.CopyFrom(a);
  EXPECT_TRUE(MessageDifferencer::Equals(a, b));
  b.set_run_during_the_upgrade(true);
  EXPECT_FALSE(MessageDifferencer::Equals(a, b));
  installer::CommandLineConditional absent, empty;
  // Calling mutable_command() is enough to make the command present, even with nothing set in it.
  // The comparison sees that as a difference.
  empty.mutable_command();
  EXPECT_FALSE(MessageDifferencer::Equals(absent, empty));
}

TEST(Records, OptionalStringKeepsPresenceOfTheEmptyText) {
  installer::ConnectionWaitCheck check;
  check.set_with_feature_flag("");
  installer::ConnectionWaitCheck parsed;
  ASSERT_TRUE(parsed.ParseFromString(check.SerializeAsString()));
  // An optional field is written even when empty, as a tag with length 0, so the parsed record can
  // tell "set to nothing" from "not set".
  EXPECT_TRUE(parsed.has_with_feature_flag());
  parsed.clear_with_feature_flag();
  EXPECT_TRUE(parsed.SerializeAsString().empty());
}

// The runtime decides "zero" for floats by their bits: -0 counts as set (it is written and
// merged), NaN as well.
TEST(Records, NegativeZeroFloatCountsAsSetInThisRuntime) {
  util::Number target;
  target.set_value(5.0f);
  util::Number source;
  source.set_value(-0.0f);
  target.MergeFrom(source);
  // The -0 has replaced the 5. The sign bit is checked on its own because -0.0 == 0.0 holds, so
  // the next line would pass for either zero.
  EXPECT_TRUE(std::signbit(target.value()));
  EXPECT_EQ(target.value(), 0.0f);
  util::Number nan;
  nan.set_value(std::nanf(""));
  // One byte of tag and four of float: the NaN was written.
  EXPECT_EQ(nan.SerializeAsString().size(), 5u);
}

}  // namespace
}  // namespace qorv::protocol
