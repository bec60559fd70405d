#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qorv_util_test/sample.pb.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/protobuf_utils.h"

namespace {

namespace pu = qorv::util::protobuf;
using qorv::test::run_command;
using qorv::util_test::Sample;

// Python's protobuf runtime on the same schema, generated with protoc into a temporary folder.
class PythonJson : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto gen = run_command({qorv::build::protoc, "--python_out=" + dir.path().string(),
                                  std::string("-I") + qorv::build::util_test_proto_dir,
                                  std::string(qorv::build::util_test_proto_dir) + "/qorv_util_test/sample.proto"});
    ASSERT_EQ(gen.exit_code, 0) << "protoc --python_out failed";
    const auto probe = run_command({qorv::build::system_python, "-c", "import google.protobuf.json_format"});
    if (probe.exit_code != 0) GTEST_SKIP() << "no protobuf module in " << qorv::build::system_python;
  }

  // mode: print / print_defaults (stdin: wire bytes, stdout: JSON), parse / parse_ignore (stdin:
  // JSON, stdout: wire bytes in hex).
  std::string python(const std::string& mode, const std::string& input) {
    static const char* const kScript = R"(
import sys
sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format
from qorv_util_test import sample_pb2
mode = sys.argv[2]
data = sys.stdin.buffer.read()
if mode.startswith('print'):
    m = sample_pb2.Sample()
    m.ParseFromString(data)
    sys.stdout.write(json_format.MessageToJson(m, including_default_value_fields=(mode == 'print_defaults')))
else:
    m = json_format.Parse(data.decode('utf-8'), sample_pb2.Sample(), ignore_unknown_fields=(mode == 'parse_ignore'))
    sys.stdout.write(m.SerializeToString(deterministic=True).hex())
)";
    const auto r = run_command({qorv::build::system_python, "-c", kScript, dir.path().string(), mode}, input);
    EXPECT_EQ(r.exit_code, 0) << mode;
    return r.out;
  }

  static std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }

  static Sample full() {
    Sample m;
    m.set_name("Gr\xC3\xBC\xC3\x9F" "e \"quoted\" \\ tab\t");
    m.set_small(-42);
    m.set_big(-9007199254740993LL);  // beyond a double's integers: printed as a string
    m.set_unsigned_big(18446744073709551615ULL);
    m.set_flag(true);
    m.set_ratio(0.25);
    m.set_blob(std::string("\0\xff\x10 bytes", 9));
    m.set_mode(Sample::SAFE_AND_SLOW);
    m.mutable_inner()->set_label("inner");
    m.add_tags("a");
    m.add_tags("");
    auto* item = m.add_items();
    item->set_count(7);
    (*m.mutable_counters())["x"] = 1;
    (*m.mutable_counters())["y"] = -2;
    m.set_snake_case_field("camel");
    m.set_number_choice(0);
    qorv::util_test::Inner packed;
    packed.set_label("packed");
    m.mutable_payload()->PackFrom(packed);
    return m;
  }

  qorv::test::TempDir dir;
};

TEST_F(PythonJson, PrintedJsonMatchesPython) {
  const Sample samples[] = {full(), Sample()};
  for (const Sample& m : samples) {
    for (const bool defaults : {false, true}) {
      for (const bool whitespace : {false, true}) {
        const std::string ours = pu::to_string(m, defaults, whitespace);
        ASSERT_FALSE(ours.empty());
        const std::string theirs = python(defaults ? "print_defaults" : "print", m.SerializeAsString());
        EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(theirs)) << ours << "\nvs\n" << theirs;
        EXPECT_EQ(whitespace, ours.find('\n') != std::string::npos);
      }
    }
    EXPECT_EQ(pu::to_json(m, true), nlohmann::json::parse(python("print_defaults", m.SerializeAsString())));
  }
}

TEST_F(PythonJson, DefaultsArePrintedOnlyWhenAsked) {
  const nlohmann::json with = pu::to_json(Sample(), true);
  EXPECT_EQ(with.at("name"), "");
  EXPECT_EQ(with.at("small"), 0);
  EXPECT_EQ(with.at("big"), "0");
  EXPECT_EQ(with.at("flag"), false);
  EXPECT_EQ(with.at("mode"), "MODE_UNSET");
  EXPECT_EQ(with.at("tags"), nlohmann::json::array());
  EXPECT_EQ(with.at("snakeCaseField"), "");
  EXPECT_EQ(pu::to_json(Sample(), false), nlohmann::json::object());
}

TEST_F(PythonJson, ParsedJsonMatchesPython) {
  // Python prints, we parse; we print, Python parses; both records equal the original.
  const Sample original = full();
  Sample ours;
  ASSERT_TRUE(pu::proto_from_json_string(python("print", original.SerializeAsString()), ours, false, false));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ours, original));

  Sample theirs;
  ASSERT_TRUE(theirs.ParseFromString(unhex(python("parse", pu::to_string(original, true, true)))));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(theirs, original));

  // Python accepts what it calls unknown only when told to; so do we.
  const std::string with_unknown = R"({"name": "n", "notInSchema": 5})";
  Sample a;
  EXPECT_FALSE(pu::proto_from_json_string(with_unknown, a, false, false));
  ASSERT_TRUE(pu::proto_from_json_string(with_unknown, a, true, false));
  Sample b;
  ASSERT_TRUE(b.ParseFromString(unhex(python("parse_ignore", with_unknown))));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a, b));
}

TEST(ProtobufJson, ParseOptionsAndStatus) {
  qorv::util_test::LogCapture log;
  Sample m;
  pu::Status status;
  EXPECT_FALSE(pu::proto_from_json_string(R"({"mode": "fast"})", m, false, false, &status));
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(pu::proto_from_json_string(R"({"mode": "fast"})", m, false, true, &status));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(m.mode(), Sample::FAST);
  EXPECT_TRUE(pu::proto_from_json_string(R"({"snake_case_field": "x", "snakeCaseField": "y"})", m, false, false));

  const std::string before = m.SerializeAsString();
  EXPECT_FALSE(pu::proto_from_json_string("{not json", m, true, true, &status));
  EXPECT_EQ(status.code(), google::protobuf::util::StatusCode::kInvalidArgument);
  // A failed parse keeps what the record held.
  EXPECT_FALSE(pu::proto_from_json_string(R"({"name": "half", "small": "many"})", m, true, true));
  EXPECT_EQ(m.SerializeAsString(), before);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  const std::string expected_prefix = "[warning] Couldn't parse json string to proto: Error code: 3 Error message: ";
  EXPECT_EQ(lines.back().substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_EQ(lines.back().back(), '\n');
}

TEST(ProtobufJson, FileForm) {
  qorv::test::TempMachineRoot root;
  qorv::util_test::LogCapture log;
  Sample m;
  pu::Status status;
  EXPECT_FALSE(pu::proto_from_json_file("C:\\missing.json", m, true, false, &status));
  EXPECT_EQ(status.code(), google::protobuf::util::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "File does not exist or is empty");
  qorv::test::write_file(root.drive_c("empty.json").string(), "");
  EXPECT_FALSE(pu::proto_from_json_file("C:\\empty.json", m, true, false, &status));
  EXPECT_EQ(status.message(), "File does not exist or is empty");
  EXPECT_TRUE(log.lines().empty());  // file failures are not logged

  qorv::test::write_file(root.drive_c("state/pipeline.json").string(), R"({"name": "from file", "extra": 1})");
  EXPECT_TRUE(pu::proto_from_json_file("C:\\State\\PIPELINE.json", m, true, false, &status));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(m.name(), "from file");
  EXPECT_FALSE(pu::proto_from_json_file("C:\\state\\pipeline.json", m, false, false));
}

// A file that stands but cannot be read (a link to a good file, a FIFO, a folder, a good document
// one byte past the 64 MiB bound) fails as permission-denied with its reason, never as a missing
// file, and the record keeps its content. (A document at the bound costs seconds to parse: the
// bound's lower edge is the file reader's, tested in the state file writer's tests.)
TEST(ProtobufJson, AFileThatCannotBeReadIsNotAMissingOne) {
  qorv::test::TempMachineRoot root;
  const std::string good = R"({"name": "kept"})";
  const std::uint64_t bound = std::uint64_t{64} << 20;
  const auto padded = [&](std::uint64_t size) {
    const std::string at = root.drive_c("padded.json").string();
    qorv::test::write_file(at, good);
    std::filesystem::resize_file(at, size);  // a hole: cheap to make, the parser refuses its NUL bytes
    return at;
  };
  qorv::test::write_file(root.drive_c("good.json").string(), good);
  std::filesystem::create_symlink(root.drive_c("good.json"), root.drive_c("link.json"));
  ASSERT_EQ(::mkfifo(root.drive_c("fifo.json").c_str(), 0644), 0);
  std::filesystem::create_directories(root.drive_c("folder.json"));
  const struct {
    const char* name;
    const char* why;
  } cases[] = {{"link.json", "File cannot be read: 4395 "}, {"fifo.json", "File cannot be read: 5 "},
               {"folder.json", "File cannot be read: 5 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample m;
    m.set_name("before");
    pu::Status status;
    EXPECT_FALSE(pu::proto_from_json_file("C:\\" + std::string(c.name), m, true, false, &status));
    EXPECT_EQ(status.code(), google::protobuf::util::StatusCode::kPermissionDenied);
    EXPECT_EQ(std::string(status.message()).rfind(c.why, 0), 0u) << status.message();
    EXPECT_EQ(m.name(), "before");
  }
  // One byte past the bound is refused unread; the bound itself is read and goes to the parser,
  // which refuses the NUL bytes as a document's error, not as a file that cannot be read.
  for (const std::uint64_t size : {bound + 1, bound}) {
    SCOPED_TRACE(size);
    padded(size);
    Sample m;
    pu::Status status;
    EXPECT_FALSE(pu::proto_from_json_file("C:\\padded.json", m, true, false, &status));
    if (size > bound) {
      EXPECT_EQ(std::string(status.message()).rfind("File cannot be read: 223 ", 0), 0u) << status.message();
    } else {
      EXPECT_EQ(status.code(), google::protobuf::util::StatusCode::kInvalidArgument) << status.message();
      EXPECT_EQ(std::string(status.message()).find("File "), std::string::npos) << status.message();
    }
  }
}

TEST(ProtobufJson, PrintFailureGivesEmptyTextAndLogs) {
  qorv::util_test::LogCapture log;
  Sample m;
  m.mutable_payload()->set_type_url("type.googleapis.com/no.such.Type");  // cannot be printed
  m.mutable_payload()->set_value(std::string("\x08\x01", 2));
  EXPECT_EQ(pu::to_string(m, false, false), "");
  EXPECT_THROW(pu::to_json(m, false), nlohmann::json::parse_error);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().rfind("[warning] Couldn't parse proto to json string: Error code: ", 0), 0u);
}

}  // namespace
