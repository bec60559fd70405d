// Reading the device records: gaps in field numbers, fields that arrive in another wire type,
// unpacked lists, repeated map keys, the one real oneof, merged sub-records and UTF-8 checks.
// Each accepted input is parsed and written again; protoc reads the written bytes as an
// independent check of what they hold.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/devices.pb.h"
#include "protocol/devices_support.pb.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "wire_helpers.h"

namespace {

namespace dev = qorv::protocol::devices;
namespace sup = qorv::protocol::devices_support;
using google::protobuf::Message;
using qorv::protocol_test::bytes_from_hex;
using qorv::protocol_test::spaced_hex;

const char* const kProtoc = qorv::build::protoc;

// One row of the table. The input and written columns are hex with a space between bytes. When
// parses is false, the test stops after the parse result, so written and text are left empty and
// are never compared.
struct ParseCase {
  const char* name;
  // A borrowed default instance that tells the test which record type to use; the test only calls
  // New() on it and never changes or frees it.
  const Message* prototype;
  const char* file;
  const char* input;    // hex
  bool parses;
  // Compared as text with what spaced_hex returns, so spacing and letter case count as well as the
  // byte values.
  const char* written;  // hex of the parsed record written again
  const char* text;     // protoc's reading of the written bytes
};

// A tag is a varint of the field number times 8 plus the wire type. E0 01 is 0x60 + 128 = 224,
// which is number 28 with wire type 0. F8 04 is 632, number 79 as a varint, and FA 04 is 634, the
// same field length-delimited, which is how the unpacked list turns into a packed one.
const std::vector<ParseCase>& cases() {
  // Values follow the same arithmetic: AC 02 is 44 + 2 * 128 = 300, and 81 80 80 80 10 is 2^32 +
  // 1, of which a uint32 keeps 1. A function-local static is built on the first call, not during
  // program start-up.
  static const std::vector<ParseCase> kCases = {
      {"device_info_number_28_is_a_gap", &dev::Device_Info::default_instance(),
       "qorv/protocol/devices.proto", "E0 01 01 0A 01 61", true, "0A 01 61 E0 01 01",
       "id: \"a\"\n28: 1\n"},
      {"device_info_id_as_varint_stays_unknown", &dev::Device_Info::default_instance(),
       "qorv/protocol/devices.proto", "08 05", true, "08 05", "1: 5\n"},
      {"interface_data_number_14_is_a_gap", &dev::Device_Interface_Data::default_instance(),
       "qorv/protocol/devices.proto", "70 01 08 02", true, "08 02 70 01", "type: DRIVER\n14: 1\n"},
      {"recovery_number_5_is_a_gap", &dev::Receiver_Recovery::default_instance(),
       "qorv/protocol/devices.proto", "28 07", true, "28 07", "5: 7\n"},
      {"capabilities_number_96_is_a_gap", &dev::Capabilities::default_instance(),
       "qorv/protocol/devices.proto", "80 06 01 18 01", true, "18 01 80 06 01",
       "sleep_timer: true\n96: 1\n"},
      {"support_number_20_is_a_gap", &sup::Device_Support::default_instance(),
       "qorv/protocol/devices_support.proto", "A0 01 01", true, "A0 01 01", "20: 1\n"},
      {"value_set_mac_length_delimited_stays_unknown", &dev::Webcam_ValueSet::default_instance(),
       "qorv/protocol/devices.proto", "12 00", true, "12 00", "2: \"\"\n"},
      {"unpacked_list_is_written_packed", &dev::Device_Info::default_instance(),
       "qorv/protocol/devices.proto", "F8 04 01 F8 04 AC 02", true, "FA 04 03 01 AC 02",
       "dfu_control_action_data: 1\ndfu_control_action_data: 300\n"},
      {"packed_and_unpacked_pieces_append", &dev::Unit::default_instance(),
       "qorv/protocol/devices.proto", "10 01 12 02 02 03 10 04", true, "12 04 01 02 03 04",
       "aliaces: 1\naliaces: 2\naliaces: 3\naliaces: 4\n"},
      {"repeated_map_key_keeps_the_later_value", &dev::Device_Info::default_instance(),
       "qorv/protocol/devices.proto", "A2 05 05 0A 01 61 12 00 A2 05 08 0A 01 61 12 03 0A 01 78",
       true, "A2 05 08 0A 01 61 12 03 0A 01 78",
       "configurations {\n  key: \"a\"\n  value {\n    type: \"x\"\n  }\n}\n"},
      {"map_entry_without_key_or_value", &dev::Lighting_Support::default_instance(),
       "qorv/protocol/devices.proto", "12 00", true, "12 04 0A 00 12 00",
       "type_map {\n  key: \"\"\n  value: \"\"\n}\n"},
      {"oneof_keeps_the_member_read_last", &dev::Webcam_Capability::default_instance(),
       "qorv/protocol/devices.proto", "1A 00 32 00 48 01", true, "32 00 48 01",
       "value_list {\n}\nread_fw_values: true\n"},
      {"sub_record_read_twice_is_merged", &dev::Webcam_CameraSettings::default_instance(),
       "qorv/protocol/devices.proto", "0A 02 08 05 0A 02 10 01", true, "0A 04 08 05 10 01",
       "exposure {\n  value: 5\n  mode: AUTO\n}\n"},
      {"optional_enum_at_zero_stays_present", &dev::TriggerEvent::default_instance(),
       "qorv/protocol/devices.proto", "38 00", true, "38 00", "assignment_mode: DEFAULT\n"},
      {"bool_from_any_non_zero_varint", &dev::ScrollUsage::default_instance(),
       "qorv/protocol/devices.proto", "10 02", true, "10 01", "masked: true\n"},
      {"uint32_keeps_the_low_32_bits", &dev::HostInfo_MoveInfo::default_instance(),
       "qorv/protocol/devices.proto", "08 81 80 80 80 10", true, "08 01", "index: 1\n"},
      {"unnamed_enum_number_survives", &dev::Device_Info::default_instance(),
       "qorv/protocol/devices.proto", "18 2A", true, "18 2A", "state: 42\n"},
      {"invalid_utf8_in_ownership", &dev::DeviceOwnership::default_instance(),
       "qorv/protocol/devices.proto", "0A 01 FF", false, "", ""},
      {"invalid_utf8_in_a_model_id_list", &dev::ResourceList::default_instance(),
       "qorv/protocol/devices.proto", "0A 00 0A 01 FF", false, "", ""},
      {"invalid_utf8_in_a_map_value", &dev::Lighting_Support::default_instance(),
       "qorv/protocol/devices.proto", "12 05 0A 00 12 01 FF", false, "", ""},
      {"invalid_utf8_deep_in_the_supported_devices", &sup::Devices::default_instance(),
       "qorv/protocol/devices_support.proto", "0A 07 5A 05 0A 03 12 01 FF", false, "", ""},
      {"bytes_field_takes_any_bytes", &dev::BinaryData::default_instance(),
       "qorv/protocol/devices.proto", "0A 02 FF 00", true, "0A 02 FF 00",
       "value: \"\\377\\000\"\n"},
      {"truncated_length", &dev::DeviceOwnership::default_instance(), "qorv/protocol/devices.proto",
       "0A 05 61", false, "", ""},
  };
  return kCases;
}

// Each row goes through three steps: parse the input, write the record again and compare the
// bytes, then let protoc decode those bytes and compare its text. The last step catches a case
// where our parser and writer agree with each other but not with the schema.
TEST(DeviceParsing, InputsReadAndWrittenAgain) {
  // Invalid UTF-8 is logged by the runtime on the way; keep the test output readable.
  google::protobuf::LogSilencer silence;
  for (const ParseCase& row : cases()) {
    SCOPED_TRACE(row.name);
    // New() makes an empty record of the prototype's own type, so one loop serves every message
    // type; the caller owns the result.
    std::unique_ptr<Message> record(row.prototype->New());
    const bool parsed = record->ParseFromString(bytes_from_hex(row.input));
    EXPECT_EQ(parsed, row.parses);
    // Only a row that was expected to parse and did goes on. If the two disagree, the check above
    // has already reported it, and there is no meaningful record to compare.
    if (!parsed || !row.parses) continue;
    // Known fields are written in number order with unknown ones after them, so E0 01 01 0A 01 61
    // comes back as 0A 01 61 E0 01 01. Map order can vary between runs, which does not matter here
    // because no row holds more than one map entry.
    const std::string written = record->SerializeAsString();
    EXPECT_EQ(spaced_hex(written), row.written);
    // protoc takes the encoded record on its standard input and prints the text format. A field it
    // cannot match to the schema appears under its number, as in "28: 1", which shows that unknown
    // data survived the round trip.
    const qorv::test::CommandResult decoded = qorv::test::run_command(
        {kProtoc, qorv::build::schema_proto_path,
         "--decode=" + record->GetDescriptor()->full_name(), row.file},
        written);
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_EQ(decoded.out, row.text);
  }
}

// A log handler is a plain function pointer and can carry no state of its own, so capture_log
// finds its destination through this pointer. While it is null, messages are dropped.
std::vector<std::string>* captured_logs = nullptr;

// Keeps the message text alone; level, source file and line are ignored.
void capture_log(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  if (captured_logs != nullptr) captured_logs->push_back(message);
}

// The three rows put the byte FF, which never occurs in valid UTF-8, into a singular string, a map
// key and a repeated string. Writing such a record succeeds with a log message, while parsing the
// same bytes fails with one.
TEST(DeviceParsing, InvalidUtf8IsWrittenAndReportedByFullName) {
  struct Row {
    std::function<std::unique_ptr<Message>()> build;
    const char* field;
  };
  const Row kRows[] = {
      {[] {
         // The builders return unique_ptr<Message> explicitly, so that three lambdas with
         // different record types all fit the same std::function.
         auto record = std::make_unique<dev::DeviceOwnership>();
         record->set_model_id("\xFF");
         return std::unique_ptr<Message>(std::move(record));
       },
       "qorv.protocol.devices.DeviceOwnership.model_id"},
      {[] {
         // Indexing the map inserts the key with an empty value. The string at fault is therefore
         // the key of the generated entry type, and that is the name the log is expected to give.
         auto record = std::make_unique<dev::Device_Info>();
         (*record->mutable_configurations())["\xFF"];
         return std::unique_ptr<Message>(std::move(record));
       },
       "qorv.protocol.devices.Device.Info.ConfigurationsEntry.key"},
      {[] {
         auto record = std::make_unique<sup::Device_Support>();
         record->add_supported_apps("\xFF");
         return std::unique_ptr<Message>(std::move(record));
       },
       "qorv.protocol.devices_support.Device.Support.supported_apps"},
  };
  std::vector<std::string> logs;
  captured_logs = &logs;
  // SetLogHandler returns the handler it replaces, which is kept so it can be put back after the
  // loop.
  google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(&capture_log);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.field);
    // Emptied before each phase so that the size check counts only the messages of that phase.
    logs.clear();
    const std::unique_ptr<Message> record = row.build();
    std::string bytes;
    EXPECT_TRUE(record->SerializeToString(&bytes));
    EXPECT_NE(bytes.find('\xFF'), std::string::npos);
    // Stops the test here if nothing was logged, because the next checks read logs[0].
    ASSERT_EQ(logs.size(), 1u);
    // The quotes around the name make this a match on the whole field name, not on part of a
    // longer one.
    EXPECT_NE(logs[0].find(std::string("'") + row.field + "'"), std::string::npos) << logs[0];
    EXPECT_NE(logs[0].find("serializing"), std::string::npos) << logs[0];

    logs.clear();
    std::unique_ptr<Message> back(record->New());
    // The bytes come straight from our own writer, so the refusal is due to the string check and
    // not to broken framing.
    EXPECT_FALSE(back->ParseFromString(bytes));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find(std::string("'") + row.field + "'"), std::string::npos) << logs[0];
    EXPECT_NE(logs[0].find("parsing"), std::string::npos) << logs[0];
  }
  google::protobuf::SetLogHandler(previous);
  captured_logs = nullptr;
}

}  // namespace
