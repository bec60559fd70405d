// The state files byte for byte against Python's protobuf json_format and json.dumps
// (sort_keys, indent 2, ensure_ascii off) for the same records.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/build_paths.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"

namespace qorv::pipeline::test {
namespace {

using qorv::test::read_file;
using qorv::test::run_command;

// Text that the two JSON writers could treat differently: non-ASCII, quotes, controls, DEL.
const std::string kTricky = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \"q\" \\ \t\n\x01\x1f \x7f </x> \xE2\x80\xA8";

// Holds the files the storage writes against what a Python script, storage_oracle.py, makes of the
// same records, so that the storage's writer is not measured by itself. SetUp() has protoc
// generate the Python module that the script needs. A record travels as binary protobuf: binary()
// stores it, expected() runs the script on it and returns the printed text, which the tests
// compare with read_file(). Groups go in as JSON instead, and for the periodic and legacy modes
// the script works on the state file itself and the exit code tells the result.
class FormatTest : public StorageTest {
 protected:
  // GTEST_SKIP() returns from SetUp() at once and the test body does not run, so past this point a
  // test can rely on module_ and the generated code being there.
  void SetUp() override {
    if (!qorv::test::have_program("protoc")) GTEST_SKIP() << "protoc is not installed";
    module_ = (root_.path() / "py").string();
    std::filesystem::create_directories(module_);
    const auto generated = run_command({"protoc", "--proto_path=" + std::string(qorv::build::source_dir) + "/common_protocol",
                                        "--python_out=" + module_, "updates.proto"});
    ASSERT_EQ(generated.exit_code, 0);
  }

  // Puts interpreter, script and module folder in front of the mode and its operands. The exit
  // code is left for the caller to check.
  qorv::test::CommandResult oracle(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {qorv::build::system_python, std::string(qorv::build::test_data_dir) + "/storage_oracle.py", module_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_command(argv);
  }
  // The name chooses the file, so a second call with the same name overwrites the first.
  // expected() reuses "record" each time, which works because the script has finished before the
  // next call.
  std::string binary(const google::protobuf::Message& record, const std::string& name) {
    const std::string path = (root_.path() / (name + ".bin")).string();
    qorv::test::write_file(path, record.SerializeAsString());
    return path;
  }
  // Protobuf's binary form does not say which message it holds, so "print" also passes the type
  // name; the other modes get the path alone. A failing script is recorded as a failure, and its
  // output is still returned for the comparison.
  std::string expected(const google::protobuf::Message& record, const std::string& mode = "print") {
    const auto path = binary(record, "record");
    auto result = mode == "print" ? oracle({"print", record.GetDescriptor()->name(), path}) : oracle({mode, path});
    EXPECT_EQ(result.exit_code, 0);
    return result.out;
  }

  std::string module_;
};

TEST_F(FormatTest, DepositoryFilesEqualPythonsForm) {
  auto storage = make_storage();
  auto tricky = make_depot(kTricky, Depot::DOWNLOADING_SIGNATURE, {"x", kTricky});
  // The largest 64-bit value does not fit a double exactly, so a writer that passed sizes through
  // one would change the digits.
  tricky.set_size(UINT64_MAX);
  tricky.set_required(true);
  tricky.add_files("C:\\Program Files\\a.dll");
  tricky.mutable_signatures()->set_version(3);
  tricky.mutable_signatures()->add_signatures()->set_signature("c2ln");
  // The second depot has no field set, which shows how an empty entry inside the list is written.
  auto current = make_depository("b-1", "1.0.0", {tricky, Depot()});
  current.set_region("DE");
  current.set_lockdown_name(kTricky);
  const Depository next;

  ASSERT_TRUE(storage->save_next_depository(current));
  ASSERT_TRUE(storage->promote_next_to_current());
  EXPECT_EQ(read_file(file("current.json")), expected(current));
  // Promotion leaves NEXT as an empty record, and next.json must hold the text of that record
  // instead of the promoted one.
  EXPECT_EQ(read_file(file("next.json")), expected(next));
  auto again = make_depository("b-2", "2", {make_depot("d", Depot::PRESENT)});
  ASSERT_TRUE(storage->save_next_depository(again));
  EXPECT_EQ(read_file(file("next.json")), expected(again));
  // And they read back to the same records.
  EXPECT_EQ(reload()->get_depository(Depot::CURRENT).SerializeAsString(), current.SerializeAsString());
}

TEST_F(FormatTest, GroupsFileEqualsPythonsForm) {
  auto storage = make_storage();
  // One id is upper case without dashes, the other lower case with dashes; storage and script both
  // get them in these forms, so the two have to agree on how each is written.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::string dashed = "a1b2c3d4-0000-4000-8000-00000000000f";
  ASSERT_TRUE(storage->set_build_group(kTricky, dashed));
  ASSERT_TRUE(storage->set_build_group("b-1", upper));
  ASSERT_TRUE(storage->set_application_group({upper, UINT64_MAX}));
  ASSERT_TRUE(storage->set_application_group({dashed, 5}));
  ASSERT_TRUE(storage->add_additional_group("ffffffff-ffff-ffff-ffff-ffffffffffff"));
  // Repeats the calls above as input for the script. Groups are pairs of id and number, and an
  // additional group, added without a number, is paired with 0.
  const nlohmann::json groups_input = {
      {"build", {{kTricky, dashed}, {"b-1", upper}}},
      {"application", nlohmann::json::array({nlohmann::json::array({upper, UINT64_MAX}),
                                             nlohmann::json::array({dashed, 5})})},
      {"additional", nlohmann::json::array({nlohmann::json::array({"ffffffff-ffff-ffff-ffff-ffffffffffff", 0})})},
  };
  const std::string input = (root_.path() / "groups-input.json").string();
  qorv::test::write_file(input, groups_input.dump());
  const auto result = oracle({"groups", input});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(file("groups.json")), result.out);
}

TEST_F(FormatTest, ChannelAndKeysFilesEqualPythonsForm) {
  auto storage = make_storage();
  qorv::protocol::updates::Channel channel;
  channel.set_pipeline_host(kHosts[2]);
  channel.set_name("beta_1");
  channel.set_password(kTricky);
  channel.add_access_groups("g1");
  ASSERT_TRUE(storage->set_channel_configuration(channel));
  EXPECT_EQ(read_file(file("pipeline.json")), expected(channel, "channel"));
  qorv::protocol::updates::Channel bare;  // empty name and host come back as the defaults
  ASSERT_TRUE(storage->set_channel_configuration(bare));
  bare.set_name("public");
  bare.set_pipeline_host(kHosts[0]);
  EXPECT_EQ(read_file(file("pipeline.json")), expected(bare, "channel"));

  qorv::protocol::updates::AccessGroup group;
  // Group name and time are set here although keys.json holds neither; the record expected below
  // is built without them.
  group.set_access_group("ignored");
  group.set_last_modified(77);
  for (const char* name : {"zeta", "alpha", "mid"}) {
    auto* key = group.add_keys();
    key->set_name(name);
    key->set_version(1);
    key->set_last_modified(UINT64_MAX - 1);
    key->set_key(kTricky);
  }
  ASSERT_TRUE(storage->add_keys(group));
  qorv::protocol::updates::AccessGroup stored;  // as the file holds it: by name, no group fields
  // The keys went in as zeta, alpha, mid, so the indices 1, 2, 0 give alpha, mid, zeta, the order
  // by name.
  for (int i : {1, 2, 0}) *stored.add_keys() = group.keys(i);
  // The keys and their digests in one file (Python's hashlib the digests' oracle).
  EXPECT_EQ(read_file(file("keys.json")), expected(stored, "keys"));
  // Clearing does not remove the file: it is written again in the form for a group without keys.
  ASSERT_TRUE(storage->clear_keys());
  EXPECT_EQ(read_file(file("keys.json")), expected(qorv::protocol::updates::AccessGroup(), "keys"));
}

// The text is not compared here. The script gets both the binary record and the written file, and
// its exit code says whether they agree. The interval is the largest 32-bit unsigned value, and
// the last check reads the settings back from memory.
TEST_F(FormatTest, PeriodicCheckFileParsesToTheRecord) {
  auto storage = make_storage();
  qorv::protocol::updates::PeriodicCheck settings;
  settings.set_check_periodically(false);
  settings.set_interval_in_seconds(4294967295u);
  settings.set_next_check_due_date(kTricky);
  settings.set_download_automatically(true);
  settings.set_next_check_due_timestamp("1700000000");
  ASSERT_TRUE(storage->set_periodic_check_configuration(settings));
  EXPECT_EQ(oracle({"periodic", binary(settings, "periodic"), file("periodic_check.json")}).exit_code, 0);
  EXPECT_EQ(storage->get_periodic_check_configuration().SerializeAsString(), settings.SerializeAsString());
}

TEST_F(FormatTest, LegacyFileIsReadAndConvertedThenSavedInTheCurrentForm) {
  // The script writes current.json in the earlier form, so this has to happen before reload()
  // reads the folder.
  ASSERT_EQ(oracle({"legacy", file("current.json")}).exit_code, 0);
  auto storage = reload();
  const auto current = storage->get_depository(Depot::CURRENT);
  EXPECT_EQ(current.build_id(), "legacy-7");
  EXPECT_EQ(current.region(), "PL");
  ASSERT_EQ(current.depots_size(), 2);
  const auto& drivers = current.depots(0);
  // 1ull << 40 is 1099511627776, too large for 32 bits, so a size narrowed on the way would show.
  EXPECT_EQ(drivers.size(), 1ull << 40);
  EXPECT_EQ(drivers.files_size(), 2);
  EXPECT_EQ(drivers.depends_on(0), "core");
  EXPECT_TRUE(drivers.required());
  EXPECT_EQ(drivers.signatures().version(), 2u);
  ASSERT_EQ(drivers.signatures().signatures_size(), 2);
  EXPECT_EQ(drivers.signatures().signatures(1).signature(), "sig-two");
  EXPECT_TRUE(current.depots(1).has_signatures());  // always made, version 0
  EXPECT_EQ(current.depots(1).signatures().version(), 0u);

  // One changed state is enough to have the whole record written in the current form. The copy in
  // current was taken before the change, so the expected record needs the new state of core, at
  // index 1, set by hand.
  ASSERT_TRUE(storage->set_depot_state("legacy-7", "core", Depot::ABSENT, Depot::REQUESTED));
  auto saved = current;
  saved.mutable_depots(1)->set_state(Depot::REQUESTED);
  EXPECT_EQ(read_file(file("current.json")), expected(saved));
  EXPECT_EQ(reload()->get_depository(Depot::CURRENT).SerializeAsString(), saved.SerializeAsString());
}

}  // namespace
}  // namespace qorv::pipeline::test
