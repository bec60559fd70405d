// Bad input fails cleanly: truncated bytes, text that is not UTF-8, records nested too deep, and
// JSON that is malformed or has values of the wrong type.

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "protocol/integrations.pb.h"
#include "protocol/json.h"

namespace qorv::protocol {
namespace {

// Collects what the protobuf runtime logs while it is alive.
class RuntimeLog {
 public:
  // The lines are static and outlive each object, so they are emptied before the handler is
  // installed; otherwise a test could match text from an earlier one. Keep only one object alive
  // at a time, as a second would clear the first one's lines.
  RuntimeLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    previous_ = google::protobuf::SetLogHandler(&RuntimeLog::handle);
  }
  // Puts back the handler that SetLogHandler returned at construction, so later tests log as
  // before.
  ~RuntimeLog() { google::protobuf::SetLogHandler(previous_); }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  // SetLogHandler takes a plain function pointer, which carries no object; the handler and the
  // lines it fills therefore have to be static.
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  static std::mutex mutex_;
  static std::vector<std::string> lines_;
  google::protobuf::LogHandler* previous_ = nullptr;
};
std::mutex RuntimeLog::mutex_;
std::vector<std::string> RuntimeLog::lines_;

Message full_envelope() {
  Message envelope;
  envelope.set_msg_id("12");
  envelope.set_verb(Message::SET);
  envelope.set_path("/updates/plugin_installer_status");
  integrations::PluginInstallerStatus status;
  status.set_integration_guid("QORVEXCELADDIN01");
  envelope.mutable_payload()->PackFrom(status);
  return envelope;
}

TEST(BadBytes, TruncatedEnvelopesDoNotParse) {
  // The bytes start 0a 02 31 32 (msg_id), 10 02 (verb), 1a 20 (path, 32 bytes long). Cutting at 3
  // leaves one of the two id characters, at 5 a verb tag without its value, at 10 two of the
  // path's 32 bytes.
  const std::string bytes = full_envelope().SerializeAsString();
  struct Cut {
    const char* what;
    std::string data;
  };
  // The explicit lengths matter where the data holds a zero byte: without one, the last literal
  // would give an empty string.
  const std::vector<Cut> cuts = {
      {"inside msg_id", bytes.substr(0, 3)},
      {"after a tag", bytes.substr(0, 5)},
      {"inside the path", bytes.substr(0, 10)},
      {"inside the payload", bytes.substr(0, bytes.size() - 1)},
      {"a varint without its last byte", std::string("\x10\xff", 2)},
      {"a length past the end", std::string("\x1a\x05/a", 4)},
      {"field number zero", std::string("\x00\x01", 2)},
  };
  for (const Cut& cut : cuts) {
    Message envelope;
    EXPECT_FALSE(envelope.ParseFromString(cut.data)) << cut.what;
  }
}

TEST(BadBytes, InvalidUtf8FailsTheParseAndNamesTheField) {
  struct Case {
    const char* field;
    std::string bytes;
    google::protobuf::Message* record;
  };
  Message envelope;
  integrations::PluginInstallerStatus status;
  updates::Depot_Reinstall reinstall;
  integrations::Integration integration;
  // c3 announces a continuation byte that 28 is not, ff occurs nowhere in UTF-8, and ed a0 is an
  // unfinished surrogate. In the map case 1a 05 opens an entry of five bytes: the key 0a 01 ff,
  // then the empty value 12 00.
  const std::vector<Case> cases = {
      {"qorv.protocol.Message.path", std::string("\x1a\x02\xc3\x28", 4), &envelope},
      {"qorv.protocol.integrations.PluginInstallerStatus.integration_guid",
       std::string("\x0a\x01\xff", 3), &status},
      {"qorv.protocol.updates.Depot.Reinstall.CustomTagsEntry.key",
       std::string("\x1a\x05\x0a\x01\xff\x12\x00", 7), &reinstall},
      {"qorv.protocol.integrations.Integration.supported_application_ids",
       std::string("\x1a\x02\xed\xa0", 4), &integration},
  };
  for (const Case& c : cases) {
    // A new log for each case, so a line from the previous case cannot satisfy the checks below.
    RuntimeLog log;
    EXPECT_FALSE(c.record->ParseFromString(c.bytes)) << c.field;
    EXPECT_NE(log.text().find(std::string("'") + c.field + "'"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("when parsing"), std::string::npos) << log.text();
  }
}

TEST(BadBytes, InvalidUtf8IsStillWrittenButLogged) {
  Routes routes;
  routes.add_route()->set_path(std::string("\xff/a", 3));
  // Must exist before the serialisation below, which is the step that logs.
  RuntimeLog log;
  const std::string bytes = routes.SerializeAsString();
  EXPECT_NE(bytes.find(std::string("\xff/a", 3)), std::string::npos);
  EXPECT_NE(log.text().find("'qorv.protocol.Routes.Route.path'"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("when serializing"), std::string::npos) << log.text();
}

TEST(BadBytes, NestingBeyondTheRecursionLimitFails) {
  // Each group of options takes two levels (the group record and the option inside it), so
  // 50 groups (100 levels below the outer option) parse; one more group does not.
  const auto chain = [](int groups) {
    integrations::Integration_ConfigOption built;
    integrations::Integration_ConfigOption* at = &built;
    // The pointer follows the newest option, so every round nests one more group; chain(51) ends
    // 102 levels down.
    for (int i = 0; i < groups; ++i) at = at->mutable_group_val()->add_sub_values();
    return built.SerializeAsString();
  };
  integrations::Integration_ConfigOption option;
  EXPECT_TRUE(option.ParseFromString(chain(50)));
  EXPECT_EQ(option.SerializeAsString(), chain(50));
  EXPECT_FALSE(option.ParseFromString(chain(51)));

  const auto parameters = [](int depth) {
    integrations::Integration_Action_Parameter built;
    integrations::Integration_Action_Parameter* at = &built;
    for (int i = 0; i < depth; ++i) at = at->add_parameters();
    return built.SerializeAsString();
  };
  integrations::Integration_Action_Parameter parameter;
  // A parameter nests directly in a parameter, one level each, so the limit shows at exactly 100
  // and 101.
  EXPECT_TRUE(parameter.ParseFromString(parameters(100)));
  EXPECT_FALSE(parameter.ParseFromString(parameters(101)));
}

TEST(BadBytes, PayloadUnpacksOnlyIntoItsOwnType) {
  Message outer;
  outer.mutable_payload()->PackFrom(full_envelope());
  EXPECT_EQ(outer.payload().type_url(), "type.googleapis.com/qorv.protocol.Message");
  Routes routes;
  // UnpackTo compares the type name in the URL with that of Routes before it parses, so the bytes
  // themselves do not matter here.
  EXPECT_FALSE(outer.payload().UnpackTo(&routes));
  Message inner;
  EXPECT_TRUE(outer.payload().UnpackTo(&inner));
  EXPECT_EQ(inner.path(), "/updates/plugin_installer_status");
}

TEST(BadJson, FailsWithInvalidArgumentAndLeavesTheRecord) {
  struct Case {
    const char* what;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"malformed", R"({"path": "/a")"},
      {"not an object", R"([1, 2])"},
      {"string where a bool belongs", R"({"verb": true})"},
      {"number where a string belongs", R"({"path": 5})"},
      {"object where a list belongs", R"({"payload": {"@type": "type.googleapis.com/no.Such"}})"},
      {"undeclared enum name", R"({"verb": "FETCH"})"},
      {"undeclared member", R"({"path": "/a", "color": "red"})"},
      {"result code out of range", R"({"result": {"code": "x"}})"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so a change made by one cannot carry over into the next.
    Message envelope = full_envelope();
    const JsonStatus status = from_json(c.text, &envelope);
    EXPECT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.code(), google::protobuf::util::StatusCode::kInvalidArgument) << c.what;
    // from_json swaps in its scratch record only on success, so even a case with a valid path
    // beside the bad member must leave the old path in place.
    EXPECT_EQ(envelope.SerializeAsString(), full_envelope().SerializeAsString()) << c.what;
  }
}

TEST(BadJson, WrongTypeInAStoredRecordFile) {
  updates::PeriodicCheck check;
  check.set_interval_in_seconds(86400);
  const JsonStatus status =
      from_json(R"({"checkPeriodically": true, "intervalInSeconds": "soon"})", &check);
  EXPECT_EQ(status.code(), google::protobuf::util::StatusCode::kInvalidArgument);
  EXPECT_EQ(check.interval_in_seconds(), 86400u);
  // The valid first member must not reach the record when the second one fails.
  EXPECT_FALSE(check.check_periodically());
  // The error names the field as the schema spells it, not as the JSON text does.
  EXPECT_NE(status.message().find("interval_in_seconds"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace qorv::protocol
