// JSON forms of records: ours against Python's protobuf json_format on the same bytes, and the
// parse switches of the JSON helpers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common_protocol/installer.pb.h"
#include "common_protocol/manifest.pb.h"
#include "common_protocol/message.pb.h"
#include "common_protocol/settings.pb.h"
#include "common_protocol/updates.pb.h"
#include "protocol/app_permissions.pb.h"
#include "protocol/applications.pb.h"
#include "protocol/integrations.pb.h"
#include "protocol/json.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "wire_helpers.h"

namespace qorv::protocol {
namespace {

using Record = std::unique_ptr<google::protobuf::Message>;
using qorv::protocol_test::hex;

// The bytes printed JSON may hold raw: printable ASCII and the printer's line breaks.
std::string printable_or_line_break() {
  // The set starts with the line break and gains 0x20 to 0x7E in the loop. DEL (0x7F) stays out,
  // so a raw DEL in printed text counts as a failure just as a raw control character does.
  std::string bytes = "\n";
  for (char c = 0x20; c < 0x7F; ++c) bytes += c;
  return bytes;
}

// Builds a default T, lets fill change it and hands it over as a pointer to the base Message, so
// that records of different types fit in one table. T has to be named at the call, since it cannot
// be deduced from a lambda.
template <typename T>
Record make_record(const std::function<void(T&)>& fill) {
  auto record = std::make_unique<T>();
  fill(*record);
  return record;
}

// Serves both as a table example and as the payload of AnyPayloadRoundTrips. That test calls it
// twice and compares the bytes, so each call must give the same content.
integrations::PluginInstallerStatus plugin_status() {
  integrations::PluginInstallerStatus status;
  status.set_integration_guid("QORVEXCELADDIN01");
  status.set_installer_status(integrations::PluginInstallerStatus::PLUGIN_INSTALL_FAILED);
  status.set_installer_error("Failed to copy");
  status.set_operation(integrations::PluginInstallerStatus::UPDATE);
  status.mutable_validation_key()->set_path("HKLM\\SOFTWARE\\Qorv");
  status.mutable_validation_key()->set_type(integrations::IntegrationKey::REGISTRY);
  return status;
}

// One row of the comparison with Python. build makes a new record on each call, and name only
// labels failures.
struct JsonExample {
  const char* name;
  std::function<Record()> build;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Rows favour forms where two printers could differ: open enums, 64-bit numbers,
// empty but present records, bytes, maps and packed payloads.
const std::vector<JsonExample>& json_examples() {
  static const std::vector<JsonExample> table = {
      {"envelope_with_status_payload",
       [] {
         return make_record<Message>([](Message& m) {
           m.set_verb(Message::SET);
           m.set_path("/updates/plugin_installer_status");
           m.set_origin("plugin_installer");
           m.mutable_payload()->PackFrom(plugin_status());
         });
       }},
      {"envelope_undeclared_verb_with_result",
       [] {
         return make_record<Message>([](Message& m) {
           // Proto3 enums are open: the cast value 99 has no name, so JSON shows it as a number
           // instead of text.
           m.set_verb(static_cast<Message::Verb>(99));
           m.mutable_result()->set_code(Result::NO_SUCH_PATH);
         });
       }},
      {"fresh_plugin_status", [] { return make_record<integrations::PluginInstallerStatus>([](auto&) {}); }},
      {"depository_with_depots",
       [] {
         return make_record<updates::Depository>([](updates::Depository& d) {
           d.set_version("1.2.3");
           d.set_build_id("4711");
           auto* depot = d.add_depots();
           depot->set_name("vazududeruzaz");
           depot->set_state(updates::Depot::DOWNLOADING_SIGNATURE);
           // 1 << 40 is 1099511627776, which 32 bits cannot hold. JSON for protobuf writes 64-bit
           // integers as strings, so that readers working with doubles lose no digits.
           depot->set_size(1ull << 40);
           depot->add_files("a/b.txt");
           depot->mutable_signatures()->set_version(1);
           depot->mutable_signatures()->add_signatures()->set_signature("00ff");
           // This depot has nothing but a state, given as a bare number through a cast.
           d.add_depots()->set_state(static_cast<updates::Depot_State>(42));
         });
       }},
      {"access_group_zero_time_stamp",
       [] {
         return make_record<updates::AccessGroup>([](updates::AccessGroup& g) {
           g.set_access_group("public");
           auto* key = g.add_keys();
           key->set_name("k1");
           key->set_version(1);
           // Only the key gets a time stamp. The group's own last_modified stays 0 and therefore
           // shows up only in the run that prints zeros.
           key->set_last_modified(1700000000123ull);
         });
       }},
      {"key_value_int", [] {
         return make_record<settings::KeyValue>([](settings::KeyValue& k) {
           k.set_key("volume");
           k.set_int_value(-5);
         });
       }},
      {"feature_conditions_osx",
       [] {
         return make_record<updates::FeatureConditions>([](updates::FeatureConditions& c) {
           c.set_platform_only(updates::FeatureConditions::osx);
           c.mutable_region()->add_codes("DE");
           c.mutable_region()->add_codes("at");
           c.mutable_region()->set_type(updates::RegionCondition::ALLOW);
           c.mutable_flag_must_be_enabled()->set_flag("xdelta_enabled");
           // The underscore at the end of the setter is there because default is a reserved word
           // in C++; it is not part of the JSON name.
           c.mutable_flag_must_be_enabled()->set_default_(true);
         });
       }},
      {"installation_with_extensions",
       [] {
         return make_record<installer::Installation>([](installer::Installation& i) {
           i.add_files()->set_path("C:\\Program Files\\Qorv\\a.dll");
           // The mutable call alone makes the nested record present, even though the text put into
           // it is empty.
           i.mutable_will_connect_to_qus_ipc()->set_with_feature_flag("");
           // Indexing the map creates the entry "ext" if it is missing, and the reference then
           // fills it in place.
           auto& installs = (*i.mutable_extensions())["ext"];
           installs.add_extensions()->mutable_state()->set_state(
               depot_extensions::ExtensionState::EXTENSION_INSTALLED);
           auto* launchable = i.add_services();
           launchable->set_service("QorvService");
           launchable->mutable_command()->add_arguments("--run");
         });
       }},
      {"application_with_bytes",
       [] {
         return make_record<applications::Application>([](applications::Application& a) {
           a.set_name("Word");
           // The length 3 is needed because the first byte is NUL, which would end a plain C
           // string at once. JSON carries bytes as base64: 00 ff 10 becomes "AP8Q".
           a.set_poster(std::string("\x00\xff\x10", 3));
           a.mutable_additional_application_data()->set_application_id("");
           // The largest unsigned 32-bit value; a printer treating it as signed would show -1.
           a.set_process_id(4294967295u);
         });
       }},
      {"launchable_unnamed_mask",
       [] {
         return make_record<installer::Installer_Launchable>([](installer::Installer_Launchable& l) {
           l.set_conditional_mask(static_cast<installer::Installer_Launchable_ConditionalMask>(17));
           l.set_type(installer::Installer_Launchable::SYSTEM_SERVICE);
         });
       }},
      {"permissions_one_flag",
       [] {
         // The flag is present but false. mutable_dfu() makes the difference from a record without
         // the flag, and both printers have to keep it.
         return make_record<app_permissions::Permissions>(
             [](app_permissions::Permissions& p) { p.mutable_dfu()->set_value(false); });
       }},
      {"status_with_progress",
       [] {
         return make_record<updates::Status>([](updates::Status& s) {
           s.set_state(updates::Status::UPDATE_DOWNLOADING);
           // 50.5 and 1024 are exact in binary, so the comparison does not depend on how each side
           // rounds a float to text.
           s.mutable_progress()->set_percent(50.5f);
           s.mutable_progress()->set_rate(1024.0f);
           s.mutable_progress()->set_type(updates::Status::UNCOMPRESS);
         });
       }},
  };
  return table;
}

// Generates Python classes of the schema files into a temporary folder once, and prints records
// with Python's json_format.
class PythonJson : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite, when no fixture object exists yet, hence the static
  // folder_. The generated modules and the script must both be in place before python_json is
  // called.
  static void SetUpTestSuite() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X in place.
    char pattern[] = "/tmp/qorv_pyjson_XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    folder_ = dir;
    // protoc repeats the path of each schema file below folder_:
    // qorv/common_protocol/message.proto becomes qorv/common_protocol/message_pb2.py, which
    // python_json imports as qorv.common_protocol.message_pb2. It writes only the files named
    // here, not those they import, so a newly imported schema file has to join this list.
    std::vector<std::string> argv{qorv::build::protoc, qorv::build::schema_proto_path, "--python_out=" + folder_};
    for (const char* file :
         {"qorv/common_protocol/message.proto", "qorv/common_protocol/settings.proto",
          "qorv/common_protocol/crash_reporting.proto", "qorv/common_protocol/manifest.proto",
          "qorv/common_protocol/installer.proto", "qorv/common_protocol/depot_extensions.proto",
          "qorv/common_protocol/updates.proto", "qorv/protocol/util.proto",
          "qorv/protocol/applications.proto", "qorv/protocol/integrations.proto",
          "qorv/protocol/app_permissions.proto", "qorv/protocol/application.proto"}) {
      argv.push_back(file);
    }
    ASSERT_EQ(test::run_command(argv).exit_code, 0);
    // The script reads one record per line as three words: type name, flag for zeros, and hex
    // bytes or "-". Importing the modules registers their types, which is what lets the symbol
    // database find a class by its full name. indent=None keeps each document on one line, as
    // python_json relies on when it splits the output.
    test::write_file(folder_ + "/print_json.py", R"(
import importlib, sys
sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format, symbol_database
for module in sys.argv[2:]:
    importlib.import_module(module)
for line in sys.stdin:
    type_name, flag, data = line.split()
    record = symbol_database.Default().GetSymbol(type_name)()
    record.ParseFromString(b"" if data == "-" else bytes.fromhex(data))
    print(json_format.MessageToJson(record, including_default_value_fields=flag == "1", indent=None))
)");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  // Runs the script once for the whole input and returns one JSON text per input line, in the same
  // order. Modules listed here are those whose types are looked up by name; a type from another
  // schema file needs its module added.
  static std::vector<std::string> python_json(const std::string& input) {
    std::vector<std::string> argv{qorv::build::system_python, folder_ + "/print_json.py", folder_};
    for (const char* module :
         {"qorv.common_protocol.message_pb2", "qorv.common_protocol.settings_pb2",
          "qorv.common_protocol.installer_pb2", "qorv.common_protocol.updates_pb2",
          "qorv.common_protocol.depot_extensions_pb2", "qorv.protocol.applications_pb2",
          "qorv.protocol.integrations_pb2", "qorv.protocol.app_permissions_pb2"}) {
      argv.push_back(module);
    }
    const test::CommandResult result = test::run_command(argv, input);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failed run the caller still gets the lines printed so far and notices the missing
    // ones by their count.
    EXPECT_EQ(result.exit_code, 0);
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a line break counts as a line: "a\nb\n" gives "a" and "b", and no empty
    // third entry. Python's print ends each document this way.
    for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(result.out.substr(start, end - start));
    }
    return lines;
  }

  // Set by SetUpTestSuite, read by python_json and removed with all its content at the end of the
  // suite.
  static std::string folder_;
};
std::string PythonJson::folder_;

// Each example is printed twice by our code, without and with zeros, while the matching request
// lines pile up in input. ours, names and the lines of input grow in step, so one index later
// joins our text, its label and Python's answer.
TEST_F(PythonJson, SameDocumentsAsPythonJsonFormat) {
  std::string input;
  std::vector<std::string> ours;
  std::vector<std::string> names;
  for (const JsonExample& example : json_examples()) {
    const Record record = example.build();
    for (bool primitives : {false, true}) {
      std::string json;
      ASSERT_TRUE(to_json(*record, &json, JsonPrint{false, primitives}).ok()) << example.name;
      ours.push_back(json);
      names.push_back(std::string(example.name) + (primitives ? " (zeros printed)" : ""));
      // The flag word must match the switch given to to_json just above, "1" for zeros printed;
      // otherwise the two sides would print different sets of fields.
      input += record->GetDescriptor()->full_name() + (primitives ? " 1 " : " 0 ") +
               // An empty record travels as "-" so that the line keeps three words.
               (record->SerializeAsString().empty() ? "-" : hex(record->SerializeAsString())) +
               "\n";
    }
  }
  const std::vector<std::string> theirs = python_json(input);
  // The loop below indexes theirs by positions of ours, so a shorter answer has to end the test
  // here.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    // Parsed values are compared, not texts: order of members, spacing and number spelling such as
    // 1024 against 1024.0 make no difference.
    EXPECT_EQ(nlohmann::json::parse(ours[i]), nlohmann::json::parse(theirs[i]))
        << names[i] << "\nours:   " << ours[i] << "\ntheirs: " << theirs[i];
  }
}

// Fixes the exact forms without Python: 64-bit integers as strings, enum names as spelled in the
// schema, and unnamed enum values as numbers.
TEST(JsonForms, TheFormsPeersRelyOn) {
  std::string json;
  updates::AccessGroup group;
  ASSERT_TRUE(to_json(group, &json, JsonPrint{false, true}).ok());
  // The group is empty, so this member exists only because the second print switch asks for zeros;
  // being 64 bits wide it is the string "0", not the number 0.
  EXPECT_EQ(nlohmann::json::parse(json)["lastModified"], "0");

  settings::KeyValue value;
  value.set_int_value(7);
  ASSERT_TRUE(to_json(value, &json).ok());
  EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(R"({"intValue":"7"})"));

  updates::FeatureConditions conditions;
  conditions.set_platform_only(updates::FeatureConditions::osx);
  ASSERT_TRUE(to_json(conditions, &json).ok());
  EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(R"({"platformOnly":"osx"})"));

  Message envelope;
  envelope.set_verb(static_cast<Message::Verb>(99));
  ASSERT_TRUE(to_json(envelope, &json).ok());
  EXPECT_EQ(nlohmann::json::parse(json)["verb"], 99);
}

// The record is left at its defaults, so the enum names shown are those of value 0. The nested
// validationKey is missing from the expected text because an unset record is not a primitive
// field.
TEST(JsonForms, ExampleOfARouteShowsEveryPrimitiveField) {
  const std::string example = example_json(integrations::PluginInstallerStatus());
  const nlohmann::json parsed = nlohmann::json::parse(example);
  EXPECT_EQ(parsed, nlohmann::json::parse(R"({"integrationGuid": "",
      "installerStatus": "PLUGIN_INSTALL_COMPLETED", "installerError": "", "operation": "INVALID"})"));
  EXPECT_NE(example.find('\n'), std::string::npos);  // printed with whitespace
}

// Comparing the bytes covers nested and repeated records too. The check of content() is needed
// besides, as two records that both stayed empty would also be equal.
TEST(JsonForms, SchemaNamesAndCamelCaseNamesReadTheSameRecord) {
  manifest::Manifest camel, schema;
  ASSERT_TRUE(from_json(R"({"releaseNotes": {"content": "n"}, "devices": [{"modelId": "m"}]})",
                        &camel).ok());
  ASSERT_TRUE(from_json(R"({"release_notes": {"content": "n"}, "devices": [{"model_id": "m"}]})",
                        &schema).ok());
  EXPECT_EQ(camel.SerializeAsString(), schema.SerializeAsString());
  EXPECT_EQ(camel.release_notes().content(), "n");
}

TEST(JsonForms, UndeclaredMembersFailUnlessIgnored) {
  const char* text = R"({"accessGroup": "g", "lastModified": 5, "extra": 1})";
  updates::AccessGroup group;
  group.set_access_group("before");
  const JsonStatus strict = from_json(text, &group);
  EXPECT_FALSE(strict.ok());
  EXPECT_EQ(strict.code(), google::protobuf::util::StatusCode::kInvalidArgument);
  // accessGroup stands before the undeclared member in the text, yet the old value is still there:
  // a failed parse must leave the target as it was, not half filled.
  EXPECT_EQ(group.access_group(), "before");
  // The first parse switch ignores undeclared members, the second accepts enum names in any case;
  // this call sets only the first.
  ASSERT_TRUE(from_json(text, &group, JsonParse{true, false}).ok());
  EXPECT_EQ(group.access_group(), "g");
  // A 64-bit field is printed as a string but read from a plain number as well.
  EXPECT_EQ(group.last_modified(), 5u);

  manifest::Manifest manifest;
  EXPECT_TRUE(from_json(R"({"unknownTop": {"a": 1}, "installer": {}})", &manifest,
                        JsonParse{true, false}).ok());
  // An empty object still makes the nested record present.
  EXPECT_TRUE(manifest.has_installer());
}

TEST(JsonForms, EnumsByNameNumberOrCaseInsensitiveName) {
  Message envelope;
  ASSERT_TRUE(from_json(R"({"verb": 2})", &envelope).ok());
  EXPECT_EQ(envelope.verb(), Message::SET);
  // Without the second switch "get" is no known name. The parse fails and the verb keeps SET from
  // the step before, which the next line checks.
  EXPECT_FALSE(from_json(R"({"verb": "get"})", &envelope).ok());
  EXPECT_EQ(envelope.verb(), Message::SET);
  ASSERT_TRUE(from_json(R"({"verb": "get"})", &envelope, JsonParse{false, true}).ok());
  EXPECT_EQ(envelope.verb(), Message::GET);
  installer::Installer_Launchable launchable;
  ASSERT_TRUE(from_json(R"({"conditionalMask": 17})", &launchable).ok());
  // A number without a name is stored as it is, not rejected or turned into 0.
  EXPECT_EQ(static_cast<int>(launchable.conditional_mask()), 17);
  ASSERT_TRUE(from_json(R"({"conditionalMask": "ANY_INSTALL"})", &launchable).ok());
  EXPECT_EQ(launchable.conditional_mask(), installer::Installer_Launchable::ANY_INSTALL);
}

// Reading the payload back depends on the type name in the JSON: from_json must find the record
// type by it and rebuild the packed bytes, which UnpackTo then opens.
TEST(JsonForms, AnyPayloadRoundTrips) {
  Message envelope;
  envelope.set_verb(Message::BROADCAST);
  envelope.mutable_payload()->PackFrom(plugin_status());
  std::string json;
  ASSERT_TRUE(to_json(envelope, &json).ok());
  Message back;
  ASSERT_TRUE(from_json(json, &back).ok());
  integrations::PluginInstallerStatus status;
  ASSERT_TRUE(back.payload().UnpackTo(&status));
  EXPECT_EQ(status.SerializeAsString(), plugin_status().SerializeAsString());
}

// A payload whose packed field announces more bytes than it holds (the bytes 0a 05 01 as
// RegistrationTokens): the runtime's printer would loop on it, so it never sees such bytes.
TEST(JsonForms, PayloadsThatDoNotParseAreNeverPrinted) {
  // Sets type and bytes by hand, because PackFrom could only produce a payload whose bytes fit its
  // type.
  auto envelope = [](const std::string& url, const std::string& bytes) {
    Message m;
    m.set_verb(Message::SET);
    m.set_path("/x");
    m.mutable_payload()->set_type_url(url);
    m.mutable_payload()->set_value(bytes);
    return m;
  };
  const std::string tokens = "type.googleapis.com/qorv.protocol.RegistrationTokens";
  struct Case {
    const char* what;
    Message record;
    const char* shown;
  } cases[] = {
      {"truncated packed field", envelope(tokens, std::string("\x0a\x05\x01", 3)),
       "<unreadable payload of type type.googleapis.com/qorv.protocol.RegistrationTokens, 3 bytes>"},
      {"unknown type", envelope("type.googleapis.com/no.Such", "\x08\x01"),
       "<unreadable payload of type type.googleapis.com/no.Such, 2 bytes>"},
      {"no type", envelope("", "\x08\x01"), "<unreadable payload of type , 2 bytes>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = to_log_json(c.record);
    const nlohmann::json parsed = nlohmann::json::parse(log);
    EXPECT_EQ(parsed["path"], "/x");
    EXPECT_EQ(parsed["payload"], c.shown);
    std::string json;
    // The two printers differ here: to_json refuses the record and names the payload in its error,
    // while to_log_json above still prints the rest with the placeholder in its place.
    const JsonStatus status = to_json(c.record, &json);
    EXPECT_EQ(status.code(), google::protobuf::util::StatusCode::kInvalidArgument);
    EXPECT_NE(std::string(status.message()).find(c.shown), std::string::npos) << status.message();
  }
  // Peer bytes in the placeholder's text are escaped: every control character, each alone in the
  // type, and the printable '~' read back as themselves from JSON, and none is printed raw.
  for (int byte = 0; byte <= 0x7F; byte = byte == 0x1F ? 0x7E : byte + 1) {
    SCOPED_TRACE(byte);
    // The string is built with a count of 1, so the NUL byte of the first round is kept.
    const std::string type = "type.googleapis.com/no." + std::string(1, static_cast<char>(byte)) + " x";
    const std::string log = to_log_json(envelope(type, "\x08\x01"));
    EXPECT_EQ(nlohmann::json::parse(log)["payload"], "<unreadable payload of type " + type + ", 2 bytes>");
    // Parsing alone would not notice a raw DEL, because JSON requires escapes only below 0x20.
    // Hence this look at the unparsed text.
    EXPECT_EQ(log.find_first_not_of(printable_or_line_break()), std::string::npos) << log;
  }

  // Nested: a readable envelope whose own payload carries the bad one; good payloads print as
  // before.
  Message inner = envelope(tokens, std::string("\x0a\x05\x01", 3));
  Message outer;
  outer.set_path("/outer");
  // The outer payload parses without error, since the inner payload is just a bytes field to it.
  // The bad bytes come to light only if the check goes down into each nested payload.
  outer.mutable_payload()->PackFrom(inner);
  const nlohmann::json nested = nlohmann::json::parse(to_log_json(outer));
  EXPECT_EQ(nested["payload"]["@type"], "type.googleapis.com/qorv.protocol.Message");
  EXPECT_EQ(nested["payload"]["path"], "/x");
  EXPECT_EQ(nested["payload"]["payload"],
            "<unreadable payload of type type.googleapis.com/qorv.protocol.RegistrationTokens, 3 bytes>");

  RegistrationTokens good;
  good.add_tokens(7);
  // 300 needs two bytes as a varint, so the packed field holds three bytes for two numbers. A
  // length check that counted numbers instead of bytes would reject this good payload.
  good.add_tokens(300);
  Message fine;
  fine.mutable_payload()->PackFrom(good);
  std::string json;
  ASSERT_TRUE(to_json(fine, &json).ok());
  EXPECT_EQ(nlohmann::json::parse(json)["payload"]["tokens"], nlohmann::json::parse("[7, 300]"));
  EXPECT_EQ(nlohmann::json::parse(to_log_json(fine))["payload"]["tokens"], nlohmann::json::parse("[7, 300]"));

  // Peer text that looks like a placeholder stays the peer's text.
  Message mimic;
  mimic.set_path("qorv-unreadable-");
  EXPECT_EQ(nlohmann::json::parse(to_log_json(mimic))["path"], "qorv-unreadable-");
}

}  // namespace
}  // namespace qorv::protocol
