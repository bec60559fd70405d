// Wire bytes of the records, checked three ways: our serialisation against the expected bytes,
// protoc --encode of the same record in text form against the expected bytes, and protoc --decode
// of our bytes against the record's text form.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common_protocol/crash_reporting.pb.h"
#include "common_protocol/depot_extensions.pb.h"
#include "common_protocol/installer.pb.h"
#include "common_protocol/message.pb.h"
#include "common_protocol/settings.pb.h"
#include "common_protocol/updates.pb.h"
#include "protocol/app_permissions.pb.h"
#include "protocol/application.pb.h"
#include "protocol/applications.pb.h"
#include "protocol/integrations.pb.h"
#include "protocol/util.pb.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "wire_helpers.h"

namespace qorv::protocol {
namespace {

using Record = std::unique_ptr<google::protobuf::Message>;
using qorv::protocol_test::deterministic_bytes;
using qorv::protocol_test::hex;

// One row of the table. The text, the build function and the expected bytes must describe the same
// record; a zero value that build sets but the wire format omits is therefore left out of the text
// as well.
struct ByteExample {
  const char* name;
  const char* schema_file;        // the file protoc loads (its imports come along)
  const char* text;               // the record in protobuf's text form, fed to protoc --encode
  std::function<Record()> build;  // the same record built through the generated classes
  const char* expected_hex;
};

// The caller names T, which lets a lambda convert to the std::function parameter; the returned
// unique_ptr<T> then converts to Record.
template <typename T>
Record make(const std::function<void(T&)>& fill) {
  auto record = std::make_unique<T>();
  fill(*record);
  return record;
}

const std::vector<ByteExample>& examples() {
  using namespace qorv::protocol;
  // A local static is built on the first call, so the table is ready even when test registration
  // asks for its size during static initialisation. Rows hold functions, not records, so each test
  // builds its own.
  static const std::vector<ByteExample> table = {
      {"envelope_all_default", "qorv/common_protocol/message.proto", "",
       [] { return make<Message>([](Message&) {}); }, ""},
      {"envelope_plugin_installer_status",
       "qorv/protocol/integrations.proto qorv/common_protocol/message.proto",
       "verb: SET path: \"/updates/plugin_installer_status\" payload { "
       "[type.googleapis.com/qorv.protocol.integrations.PluginInstallerStatus] { "
       "integration_guid: \"QORVEXCELADDIN01\" installer_status: PLUGIN_INSTALL_IN_PROGRESS "
       "installer_error: \"Installing\" operation: INSTALL "
       "validation_key { path: \"C:\\\\Plugins\" type: FILE } } }",
       [] {
         // The row lists integrations.proto too, as protoc must know the payload's type to expand
         // it from text. In the bytes, 32 7a opens a payload of 122: 2 + 68 for the type URL and 2
         // + 50 for the packed status.
         return make<Message>([](Message& m) {
           m.set_verb(Message::SET);
           m.set_path("/updates/plugin_installer_status");
           integrations::PluginInstallerStatus status;
           status.set_integration_guid("QORVEXCELADDIN01");
           status.set_installer_status(integrations::PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS);
           status.set_installer_error("Installing");
           status.set_operation(integrations::PluginInstallerStatus::INSTALL);
           auto* key = new integrations::IntegrationKey;
           key->set_path("C:\\Plugins");
           key->set_type(integrations::IntegrationKey::FILE);
           status.set_allocated_validation_key(key);
           // PackFrom serialises the status as it is now, so all its fields, the key it took
           // ownership of included, must be set before this call.
           m.mutable_payload()->PackFrom(status);
         });
       },
       "10021a202f757064617465732f706c7567696e5f696e7374616c6c65725f737461747573327a0a44747970652e"
       "676f6f676c65617069732e636f6d2f716f72762e70726f746f636f6c2e696e746567726174696f6e732e506c75"
       "67696e496e7374616c6c657253746174757312320a10514f5256455843454c414444494e303110041a0a496e73"
       "74616c6c696e6720022a0e0a0a433a5c506c7567696e732002"},
      {"envelope_undeclared_verb_and_result", "qorv/common_protocol/message.proto",
       "verb: 99 result { code: NO_SUCH_PATH what: \"x\" }",
       [] {
         // The verb enum is open, so 99 is written as it stands (63). NO_SUCH_PATH is -3, which is
         // sign-extended to 64 bits and takes ten bytes, from fd to 01; with its tag and the three
         // bytes of what, the result is 14 long (0e).
         return make<Message>([](Message& m) {
           m.set_verb(static_cast<Message::Verb>(99));
           m.mutable_result()->set_code(Result::NO_SUCH_PATH);
           m.mutable_result()->set_what("x");
         });
       },
       "10632a0e08fdffffffffffffffff011201" "78"},
      {"registration_tokens_packed", "qorv/common_protocol/message.proto", "tokens: 1 tokens: 300",
       [] {
         // Packed numbers share one tag and length: 0a 03, then 01 for 1 and ac 02 for 300 (300 =
         // 2 * 128 + 44, and 44 with the continuation bit is ac).
         return make<RegistrationTokens>([](RegistrationTokens& t) {
           t.add_tokens(1);
           t.add_tokens(300);
         });
       },
       "0a0301ac02"},
      {"key_value_bool_false_is_written", "qorv/common_protocol/settings.proto",
       "bool_value: false",
       [] { return make<settings::KeyValue>([](settings::KeyValue& k) { k.set_bool_value(false); }); },
       "2000"},
      {"key_value_negative_int_takes_ten_bytes", "qorv/common_protocol/settings.proto",
       "int_value: -1",
       [] { return make<settings::KeyValue>([](settings::KeyValue& k) { k.set_int_value(-1); }); },
       "30ffffffffffffffffff01"},
      {"key_value_double", "qorv/common_protocol/settings.proto", "key: \"k\" double_value: 1.5",
       [] {
         // 29 is field 5 with a fixed eight-byte value: 1.5 is 3ff8000000000000, stored low byte
         // first.
         return make<settings::KeyValue>([](settings::KeyValue& k) {
           k.set_key("k");
           k.set_double_value(1.5);
         });
       },
       "0a016b29000000000000f83f"},
      {"crash_status_flags", "qorv/common_protocol/crash_reporting.proto",
       "enabled: true user_prompted: true",
       [] {
         return make<crash_reporting::Status>([](crash_reporting::Status& s) {
           s.set_enabled(true);
           s.set_user_prompted(true);
         });
       },
       "08011001"},
      {"manual_event_keeps_empty_attachment", "qorv/common_protocol/crash_reporting.proto",
       "attachments: \"a\" attachments: \"\" attachments: \"b\"",
       [] {
         // The empty element is written as 1a 00; dropping it would leave two entries and move "b"
         // up one place.
         return make<crash_reporting::ManualEvent>([](crash_reporting::ManualEvent& e) {
           e.add_attachments("a");
           e.add_attachments("");
           e.add_attachments("b");
         });
       },
       "1a01611a001a0162"},
      {"connection_wait_check_empty_optional", "qorv/common_protocol/installer.proto",
       "with_feature_flag: \"\"",
       [] {
         return make<installer::ConnectionWaitCheck>(
             [](installer::ConnectionWaitCheck& c) { c.set_with_feature_flag(""); });
       },
       "1a00"},
      {"installer_file_two_byte_tag", "qorv/common_protocol/installer.proto",
       "source: \"a\" mode: 420 register_library: true",
       [] {
         // Field numbers from 16 up need a two-byte tag: register_library is field 21, and 21 * 8
         // = 168 is written a8 01. The mode 420 is a4 03 (3 * 128 + 36).
         return make<installer::Installer_File>([](installer::Installer_File& f) {
           f.set_source("a");
           f.set_mode(420);
           f.set_register_library(true);
         });
       },
       "0a016168a403a80101"},
      {"extension_install_with_empty_extension", "qorv/common_protocol/depot_extensions.proto",
       "extension { }",
       [] {
         return make<depot_extensions::ExtensionInstall>(
             [](depot_extensions::ExtensionInstall& e) { e.mutable_extension(); });
       },
       "0a00"},
      {"updates_status_no_updates", "qorv/common_protocol/updates.proto", "state: NO_UPDATES",
       [] {
         return make<updates::Status>(
             [](updates::Status& s) { s.set_state(updates::Status::NO_UPDATES); });
       },
       "0802"},
      {"updates_status_empty_progress", "qorv/common_protocol/updates.proto", "progress { }",
       [] { return make<updates::Status>([](updates::Status& s) { s.mutable_progress(); }); },
       "1200"},
      // The runtime compares float zero by its bits: -0 is written (see the report of this step).
      {"progress_negative_zero_rate_is_written", "qorv/common_protocol/updates.proto", "rate: -0",
       [] {
         // 15 is field 2 with a fixed four-byte value; 80000000 is stored low byte first, so the
         // sign bit comes last.
         return make<updates::Status_Progress>(
             [](updates::Status_Progress& p) { p.set_rate(-0.0f); });
       },
       "1500000080"},
      {"depository_only_build_id", "qorv/common_protocol/updates.proto", "build_id: \"42\"",
       [] {
         return make<updates::Depository>([](updates::Depository& d) { d.set_build_id("42"); });
       },
       "12023432"},
      {"depot_undeclared_state", "qorv/common_protocol/updates.proto", "state: 42",
       [] {
         // The enum is open: 42 (2a) goes out and comes back unchanged.
         return make<updates::Depot>(
             [](updates::Depot& d) { d.set_state(static_cast<updates::Depot_State>(42)); });
       },
       "102a"},
      {"access_group_zero_time_stamp", "qorv/common_protocol/updates.proto", "access_group: \"g\"",
       [] {
         return make<updates::AccessGroup>([](updates::AccessGroup& g) { g.set_access_group("g"); });
       },
       "0a0167"},
      {"reinstall_tags_sorted_by_key", "qorv/common_protocol/updates.proto",
       "custom_tags { key: \"a\" value: \"1\" } custom_tags { key: \"b\" value: \"2\" }",
       [] {
         // The tags go in as b, then a, while the expected bytes have a first: map order in memory
         // is unspecified, so only a serialisation sorted by key can match. Each entry is a record
         // of six bytes with the key in field 1 and the value in field 2.
         return make<updates::Depot_Reinstall>([](updates::Depot_Reinstall& r) {
           (*r.mutable_custom_tags())["b"] = "2";
           (*r.mutable_custom_tags())["a"] = "1";
         });
       },
       "1a060a0161120131" "1a060a0162120132"},
      {"plugin_status_completed_has_no_field_2", "qorv/protocol/integrations.proto",
       "operation: INSTALL",
       [] {
         // PLUGIN_INSTALL_COMPLETED is the zero value, so setting it writes nothing; only the
         // operation (20 02) remains.
         return make<integrations::PluginInstallerStatus>([](integrations::PluginInstallerStatus& s) {
           s.set_installer_status(integrations::PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED);
           s.set_operation(integrations::PluginInstallerStatus::INSTALL);
         });
       },
       "2002"},
      {"plugin_status_empty_key_is_written", "qorv/protocol/integrations.proto",
       "validation_key { }",
       [] {
         // INVALID_TYPE is zero, so the key has no bytes of its own, yet the field is present and
         // writes 2a 00. The status owns the key once it is handed over.
         return make<integrations::PluginInstallerStatus>([](integrations::PluginInstallerStatus& s) {
           auto* key = new integrations::IntegrationKey;
           key->set_type(integrations::IntegrationKey::INVALID_TYPE);
           s.set_allocated_validation_key(key);
         });
       },
       "2a00"},
      {"plugin_status_undeclared_status", "qorv/protocol/integrations.proto", "installer_status: 7",
       [] {
         return make<integrations::PluginInstallerStatus>([](integrations::PluginInstallerStatus& s) {
           s.set_installer_status(static_cast<integrations::PluginInstallerStatus_InstallerStatus>(7));
         });
       },
       "1007"},
      {"launch_command_negative_magic", "qorv/protocol/integrations.proto", "magic: -1",
       [] {
         return make<integrations::LaunchCommand>(
             [](integrations::LaunchCommand& c) { c.set_magic(-1); });
       },
       "10ffffffffffffffffff01"},
      {"launch_command_empty_depot_commands", "qorv/protocol/integrations.proto",
       "depot_commands { }",
       [] {
         return make<integrations::LaunchCommand>(
             [](integrations::LaunchCommand& c) { c.mutable_depot_commands(); });
       },
       "4a00"},
      {"active_sdks_packed", "qorv/protocol/integrations.proto",
       "active_sdks: ACTION active_sdks: EVENTS",
       [] {
         return make<integrations::IntegrationInstances>([](integrations::IntegrationInstances& i) {
           i.add_active_sdks(integrations::Integration::ACTION);
           i.add_active_sdks(integrations::Integration::EVENTS);
         });
       },
       "0a020406"},
      {"obs_cpu_usage_double", "qorv/protocol/integrations.proto", "cpu_usage: 1",
       [] {
         return make<integrations::OBS_StatusUpdate>(
             [](integrations::OBS_StatusUpdate& s) { s.set_cpu_usage(1.0); });
       },
       "31000000000000f03f"},
      {"obs_cpu_usage_nan_is_written", "qorv/protocol/integrations.proto", "cpu_usage: nan",
       [] {
         // The quiet NaN is 7ff8000000000000; protoc must produce the same bits from the text
         // "nan" for the row to pass.
         return make<integrations::OBS_StatusUpdate>([](integrations::OBS_StatusUpdate& s) {
           s.set_cpu_usage(std::numeric_limits<double>::quiet_NaN());
         });
       },
       "31000000000000f87f"},
      {"sdk_integration_empty_oneof_member", "qorv/protocol/integrations.proto", "app_path: \"\"",
       [] {
         // Setting a oneof member selects it, so even an empty string writes 0a 00 to tell which
         // member was chosen.
         return make<integrations::SDKIntegration>(
             [](integrations::SDKIntegration& i) { i.set_app_path(""); });
       },
       "0a00"},
      {"active_integrations_sorted_by_key", "qorv/protocol/integrations.proto",
       "integrations { key: \"a\" value { } } "
       "integrations { key: \"b\" value { active_sdks: ACTION } }",
       [] {
         // The second statement only indexes the map, which is enough to insert an empty value:
         // entry a is 0a 01 61 12 00, five bytes. Entry b was added first but follows it.
         return make<integrations::ActiveIntegrations>([](integrations::ActiveIntegrations& a) {
           (*a.mutable_integrations())["b"].add_active_sdks(integrations::Integration::ACTION);
           (*a.mutable_integrations())["a"];
         });
       },
       "0a050a01611200" "0a080a016212030a0104"},
      {"application_empty_additional_data", "qorv/protocol/applications.proto",
       "additional_application_data { }",
       [] {
         // Field 26 gives 26 * 8 + 2 = 210, the two-byte tag d2 01; length 00 follows.
         return make<applications::Application>(
             [](applications::Application& a) { a.mutable_additional_application_data(); });
       },
       "d20100"},
      {"application_two_byte_tags_and_max_version", "qorv/protocol/applications.proto",
       "version: 4294967295 application_id: \"x\" is_uwp_application: true",
       [] {
         // The largest uint32 takes five bytes, ff ff ff ff 0f. Fields come out by number: 4 (20),
         // then 16 (82 01), then 27 (d8 01).
         return make<applications::Application>([](applications::Application& a) {
           a.set_version(std::numeric_limits<uint32_t>::max());
           a.set_application_id("x");
           a.set_is_uwp_application(true);
         });
       },
       "20ffffffff0f82010178d80101"},
      {"additional_data_empty_optional_id", "qorv/protocol/applications.proto",
       "application_id: \"\"",
       [] {
         return make<applications::AdditionalApplicationData>(
             [](applications::AdditionalApplicationData& d) { d.set_application_id(""); });
       },
       "0a00"},
      {"permissions_dfu_false", "qorv/protocol/app_permissions.proto", "dfu { }",
       [] {
         // The inner false is a plain zero and is not written, but the dfu record itself is
         // present, so 3a 00 tells false from not set.
         return make<app_permissions::Permissions>(
             [](app_permissions::Permissions& p) { p.mutable_dfu()->set_value(false); });
       },
       "3a00"},
      {"configuration_autolaunch_false", "qorv/protocol/application.proto", "autolaunch { }",
       [] {
         return make<application::Configuration>(
             [](application::Configuration& c) { c.mutable_autolaunch()->set_value(false); });
       },
       "0a00"},
      {"color_empty_hex_selected", "qorv/protocol/util.proto", "hex: \"\"",
       [] { return make<util::Color>([](util::Color& c) { c.set_hex(""); }); }, "1a00"},
      {"number_negative_zero_is_written", "qorv/protocol/util.proto", "value: -0",
       [] { return make<util::Number>([](util::Number& n) { n.set_value(-0.0f); }); },
       "0d00000080"},
  };
  return table;
}

// Puts each part in an argument of its own, with the schema files last; the mode and type combine
// into, for example, --encode=qorv.protocol.Message.
std::vector<std::string> protoc_args(const ByteExample& example, const std::string& mode,
                                     const std::string& type) {
  std::vector<std::string> argv{qorv::build::protoc, "--" + mode + "=" + type, qorv::build::schema_proto_path};
  std::string files = example.schema_file;
  // With "a.proto b.proto" the first round takes 0 to 7 and moves start to 8; the last finds no
  // space, takes the rest and sets start past the size, which ends the loop. Two spaces in a row
  // would yield an empty argument.
  for (size_t start = 0; start < files.size();) {
    size_t end = files.find(' ', start);
    if (end == std::string::npos) end = files.size();
    argv.push_back(files.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// The parameter is a row's index in examples(), not the row.
class ByteExamples : public ::testing::TestWithParam<size_t> {};

TEST_P(ByteExamples, OursProtocAndExpectedAgree) {
  const ByteExample& example = examples()[GetParam()];
  const Record record = example.build();
  const std::string type = record->GetDescriptor()->full_name();

  // Sorted map entries are needed here, as the expected bytes fix one order.
  const std::string ours = deterministic_bytes(*record);
  EXPECT_EQ(hex(ours), example.expected_hex);

  const test::CommandResult encoded =
      test::run_command(protoc_args(example, "encode", type), example.text);
  // Stops here when protoc rejects the text or the schema, as comparing its output would then say
  // nothing.
  ASSERT_EQ(encoded.exit_code, 0) << "protoc could not encode: " << example.text;
  EXPECT_EQ(hex(encoded.out), example.expected_hex);

  // The other direction: protoc decodes our bytes, and its text must equal the runtime's own
  // printing of the record exactly, line breaks included.
  const test::CommandResult decoded = test::run_command(protoc_args(example, "decode", type), ours);
  ASSERT_EQ(decoded.exit_code, 0);
  std::string our_text;
  google::protobuf::TextFormat::PrintToString(*record, &our_text);
  EXPECT_EQ(decoded.out, our_text);

  // New gives an empty record of the same type. The round trip is compared as bytes, which also
  // works for NaN, unequal to itself as a number, and tells -0 from 0.
  const Record back(record->New());
  ASSERT_TRUE(back->ParseFromString(ours));
  EXPECT_EQ(deterministic_bytes(*back), ours);
}

// The range follows the table's size, so a new row is tested without further change.
INSTANTIATE_TEST_SUITE_P(Table, ByteExamples, ::testing::Range<size_t>(0, examples().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // The row's name ends the test's name, so it must be unique and hold
                           // only letters, digits and underscores.
                           return std::string(examples()[info.param].name);
                         });

}  // namespace
}  // namespace qorv::protocol
