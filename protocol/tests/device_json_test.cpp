// JSON form of the supported-devices list and of the device-ownership record, checked against
// Python's protobuf runtime (json_format) working from classes that protoc generates from the
// same schema files at test time.
//
// The supported-devices list is read the way the updates service reads it: keys that name no
// field and enum names that name no value are skipped, enum names match with their exact case.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/devices.pb.h"
#include "protocol/devices_support.pb.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "wire_helpers.h"

namespace {

namespace fs = std::filesystem;
namespace dev = qorv::protocol::devices;
namespace sup = qorv::protocol::devices_support;
using google::protobuf::Message;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;
using qorv::protocol_test::deterministic_bytes;
using qorv::protocol_test::hex;


// argv: generated-code folder, mode, full type name, flag. Modes:
//   parse:     JSON on stdin -> hex of the deterministic encoding ("ERROR" and exit 3 on failure);
//              flag 1 ignores unknown keys
//   print:     hex on stdin -> JSON, keys sorted; flag 1 prints fields at their zero value too
//   canonical: JSON on stdin -> the same JSON, keys sorted (to compare our own output)
//   batch:     (no type or flag) lines "MODE TYPE FLAG INPUT-AS-HEX" on stdin -> a line each,
//              "EXIT-CODE OUTPUT-AS-HEX": many answers for one start of the interpreter and one
//              import of the generated code, each as its own run would give it
const char* const kPythonHelper = R"PY(
import json, sys
sys.path.insert(0, sys.argv[1])
loaded = False

def answer(mode, type_name, flag, text):
    global loaded
    if mode == "canonical":
        return 0, json.dumps(json.loads(text), sort_keys=True) + "\n"
    import importlib, pathlib
    from google.protobuf import json_format, symbol_database
    if not loaded:
        for module in sorted(pathlib.Path(sys.argv[1]).rglob("*_pb2.py")):
            importlib.import_module(".".join(module.relative_to(sys.argv[1]).with_suffix("").parts))
        loaded = True
    cls = symbol_database.Default().GetSymbol(type_name)
    if mode == "parse":
        try:
            record = json_format.Parse(text, cls(), ignore_unknown_fields=flag)
        except json_format.ParseError:
            return 3, "ERROR\n"
        return 0, record.SerializeToString(deterministic=True).hex() + "\n"
    record = cls()
    record.ParseFromString(bytes.fromhex(text.strip()))
    printed = json_format.MessageToJson(record, including_default_value_fields=flag)
    return 0, json.dumps(json.loads(printed), sort_keys=True) + "\n"

if sys.argv[2] == "batch":
    for line in sys.stdin.read().splitlines():
        mode, type_name, flag, text = line.split(" ")
        code, out = answer(mode, type_name, flag == "1", bytes.fromhex(text).decode())
        print(code, out.encode().hex())
else:
    code, out = answer(sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.stdin.read())
    sys.stdout.write(out)
    sys.exit(code)
)PY";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class DeviceJson : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qorv_device_json_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    gen_dir_ = new fs::path(pattern);
    std::vector<std::string> argv{qorv::build::protoc, qorv::build::schema_proto_path,
                                  "--python_out=" + gen_dir_->string()};
    for (const char* folder : {"common_protocol", "protocol"}) {
      for (const auto& entry : fs::directory_iterator(fs::path(qorv::build::source_dir) / folder)) {
        if (entry.path().extension() == ".proto") {
          argv.push_back(QORV_SCHEMA_FILE_PREFIX +
                         fs::relative(entry.path(), qorv::build::source_dir).generic_string());
        }
      }
    }
    ASSERT_EQ(qorv::test::run_command(argv).exit_code, 0);
  }

  static void TearDownTestSuite() {
    if (gen_dir_ != nullptr) fs::remove_all(*gen_dir_);
    delete gen_dir_;
    gen_dir_ = nullptr;
  }

  static qorv::test::CommandResult python(const std::string& mode, const std::string& type,
                                          bool flag, const std::string& input) {
    qorv::test::CommandResult result = qorv::test::run_command(
        {qorv::build::system_python, "-c", kPythonHelper, gen_dir_->string(), mode, type, flag ? "1" : "0"},
        input);
    // Only a rejected parse may end otherwise; anything else means the checker itself broke.
    const bool rejected = mode == "parse" && result.exit_code == 3;
    EXPECT_TRUE(result.exit_code == 0 || rejected) << mode << " exited " << result.exit_code;
    return result;
  }

  // One request of a batch (see kPythonHelper).
  struct PythonRequest {
    std::string mode, type;
    bool flag = false;
    std::string input;
  };

  // The helper's answers to `requests`, in their order, from one run: each as python() gives it.
  static std::vector<qorv::test::CommandResult> python_batch(const std::vector<PythonRequest>& requests) {
    std::string lines;
    for (const PythonRequest& r : requests) lines += r.mode + " " + r.type + " " + (r.flag ? "1" : "0") + " " + hex(r.input) + "\n";
    const qorv::test::CommandResult run = qorv::test::run_command(
        {qorv::build::system_python, "-c", kPythonHelper, gen_dir_->string(), "batch"}, lines);
    EXPECT_EQ(run.exit_code, 0) << "the batch exited " << run.exit_code;
    std::vector<qorv::test::CommandResult> answers;
    std::istringstream out(run.out);
    std::string line;
    while (answers.size() < requests.size() && std::getline(out, line)) {
      qorv::test::CommandResult& a = answers.emplace_back();
      const std::size_t space = line.find(' ');
      a.exit_code = std::atoi(line.substr(0, space).c_str());
      a.out = space == std::string::npos ? std::string() : qorv::protocol_test::bytes_from_hex(line.substr(space + 1));
      const bool rejected = requests[answers.size() - 1].mode == "parse" && a.exit_code == 3;
      EXPECT_TRUE(a.exit_code == 0 || rejected) << requests[answers.size() - 1].mode << " answered " << a.exit_code;
    }
    EXPECT_EQ(answers.size(), requests.size()) << run.out;
    answers.resize(requests.size());
    return answers;
  }

  // Python's reading of `json` as the hex of its deterministic encoding, or "ERROR".
  static std::string python_parse(const std::string& type, const std::string& json,
                                  bool ignore_unknown) {
    return trimmed(python("parse", type, ignore_unknown, json).out);
  }

  // Python's JSON for the record, keys sorted.
  static std::string python_print(const Message& record, bool zero_values) {
    return trimmed(python("print", record.GetDescriptor()->full_name(), zero_values,
                          hex(record.SerializeAsString()))
                       .out);
  }

  static std::string canonical(const std::string& json) {
    std::string out = trimmed(python("canonical", "-", false, json).out);
    EXPECT_FALSE(out.empty());
    return out;
  }

  static fs::path* gen_dir_;
};

fs::path* DeviceJson::gen_dir_ = nullptr;

// The options of the updates service's reader of the supported-devices list.
JsonParseOptions reader_options() {
  JsonParseOptions options;
  options.ignore_unknown_fields = true;
  options.case_insensitive_enum_parsing = false;
  return options;
}

TEST_F(DeviceJson, SupportedDevicesDocumentReadsAsPythonReadsIt) {
  const std::string document =
      qorv::test::read_file(std::string(qorv::build::test_data_dir) + "/supported_devices.json");
  sup::Devices devices;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(document, &devices, reader_options()).ok());
  EXPECT_EQ(hex(deterministic_bytes(devices)),
            python_parse("qorv.protocol.devices_support.Devices", document, true));

  // What the reader takes from the list: every model's thumbnail and its derivatives' thumbnails.
  ASSERT_EQ(devices.devices_size(), 2);
  const sup::Device_Support& mouse = devices.devices(0);
  EXPECT_EQ(mouse.thumbnail(), "pipeline://images/quill_pro/thumb.png");
  EXPECT_EQ(mouse.slot_prefix(), "quill_pro");  // the schema's own spelling is accepted too
  ASSERT_EQ(mouse.modes_size(), 1);
  ASSERT_EQ(mouse.modes(0).interfaces_size(), 2);
  EXPECT_EQ(mouse.modes(0).interfaces(0).derivatives(0).thumbnail(),
            "pipeline://images/quill_pro/dark.png");
  EXPECT_EQ(mouse.modes(0).interfaces(1).type(), dev::Device_Interface::NURIO);  // by number
  EXPECT_EQ(devices.devices(1).thumbnail(), "pipeline://images/headset/thumb.png");
  // Presence survives the JSON form: explicit false and 0 are set, absent ones are not.
  EXPECT_TRUE(mouse.capabilities().webcam().crop().has_vantor_supported());
  EXPECT_TRUE(mouse.capabilities().webcam().video_preview().resolutions(0).zoom_limit()
                  .has_max_with_eis());
  EXPECT_TRUE(mouse.capabilities().backlight_settings_override().backlight_level()
                  .has_num_levels());
  EXPECT_FALSE(mouse.capabilities().backlight_settings_override().has_hand_detection());
}

TEST_F(DeviceJson, UnknownKeysFailWithoutTheReadersOption) {
  const std::string document =
      qorv::test::read_file(std::string(qorv::build::test_data_dir) + "/supported_devices.json");
  sup::Devices devices;
  EXPECT_FALSE(google::protobuf::util::JsonStringToMessage(document, &devices).ok());
  EXPECT_EQ(python_parse("qorv.protocol.devices_support.Devices", document, false), "ERROR");
}

TEST_F(DeviceJson, UnknownEnumNamesAreSkippedAndCaseMatters) {
  // "mouse" is not MOUSE and NEW_RECEIVER names nothing: the reader drops both members. Python
  // rejects unknown enum names even when skipping unknown keys, so it reads the document
  // without them.
  const std::string with_unknown_names = R"({"devices": [{"modelId": "x", "type": "mouse",
      "capabilities": {"specialReceiverType": "NEW_RECEIVER", "sleepTimer": true}}]})";
  const std::string without_them =
      R"({"devices": [{"modelId": "x", "capabilities": {"sleepTimer": true}}]})";
  sup::Devices devices;
  ASSERT_TRUE(
      google::protobuf::util::JsonStringToMessage(with_unknown_names, &devices, reader_options())
          .ok());
  EXPECT_EQ(devices.devices(0).type(), dev::Device::INVALID_TYPE);
  EXPECT_EQ(hex(deterministic_bytes(devices)),
            python_parse("qorv.protocol.devices_support.Devices", without_them, true));
}

TEST_F(DeviceJson, SupportedDevicesPrintAsPythonPrintsThem) {
  const std::string document =
      qorv::test::read_file(std::string(qorv::build::test_data_dir) + "/supported_devices.json");
  sup::Devices devices;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(document, &devices, reader_options()).ok());
  std::string printed;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(devices, &printed).ok());
  EXPECT_EQ(canonical(printed), python_print(devices, false));
  // Our printed form reads back, in both runtimes, as the same record.
  sup::Devices back;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(printed, &back).ok());
  EXPECT_EQ(hex(deterministic_bytes(back)), hex(deterministic_bytes(devices)));
  EXPECT_EQ(python_parse("qorv.protocol.devices_support.Devices", printed, false),
            hex(deterministic_bytes(devices)));
}

TEST_F(DeviceJson, DeviceOwnershipBothWays) {
  struct Case {
    const char* json;
    bool parses;
  };
  const Case kCases[] = {
      {R"({"modelId": "abc", "tovrinOwned": true})", true},
      {R"({"model_id": "abc", "tovrin_owned": true})", true},  // the schema's spelling
      {R"({"modelId": "abc", "tovrinOwned": false})", true},
      {R"({})", true},
      {R"({"modelId": 5})", false},  // a value of the wrong type
      {R"({"modelId": "abc", "owner": "me"})", false},  // a key that names no field
      {R"({"modelId": "abc")", false},  // malformed
  };
  // Every reading and printing of python's asked in one batch, then each compared as it was asked.
  std::vector<PythonRequest> requests;
  std::vector<std::string> ours;  // our encoding of each row that parses
  std::vector<std::string> printed[2];  // our printing of each, without and with zero values
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.json);
    dev::DeviceOwnership ownership;
    const bool ok = google::protobuf::util::JsonStringToMessage(row.json, &ownership).ok();
    EXPECT_EQ(ok, row.parses);
    requests.push_back({"parse", "qorv.protocol.devices.DeviceOwnership", false, row.json});
    if (!row.parses) continue;
    ours.push_back(ownership.SerializeAsString());
    for (bool zero_values : {false, true}) {
      JsonPrintOptions options;
      options.always_print_primitive_fields = zero_values;
      std::string text;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(ownership, &text, options).ok());
      printed[zero_values].push_back(text);
      requests.push_back({"canonical", "-", false, text});
      requests.push_back({"print", ownership.GetDescriptor()->full_name(), zero_values, hex(ours.back())});
    }
  }
  const std::vector<qorv::test::CommandResult> answers = python_batch(requests);
  std::size_t next = 0, parsed = 0;
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.json);
    const std::string theirs = trimmed(answers[next++].out);
    if (!row.parses) {
      EXPECT_EQ(theirs, "ERROR");
      continue;
    }
    EXPECT_EQ(hex(ours[parsed]), theirs);
    for (bool zero_values : {false, true}) {
      const std::string canonical_ours = trimmed(answers[next++].out);
      EXPECT_FALSE(canonical_ours.empty()) << printed[zero_values][parsed];
      EXPECT_EQ(canonical_ours, trimmed(answers[next++].out));
    }
    ++parsed;
  }
}

}  // namespace
