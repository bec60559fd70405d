// The channel, the periodic-check settings and the offline depot archive's version.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/periodic_update_timer.h"
#include "test_support/build_paths.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"

namespace qorv::pipeline::test {
namespace {

using qorv::protocol::updates::Channel;
using qorv::test::read_file;
using qorv::test::write_file;

Channel channel_of(const std::string& host, const std::string& name) {
  Channel channel;
  channel.set_pipeline_host(host);
  channel.set_name(name);
  return channel;
}

TEST_F(StorageTest, ChannelIsValidatedOnTheWayInAndOut) {
  auto storage = make_storage();
  EXPECT_EQ(storage->get_channel_configuration().SerializeAsString(),
            channel_of(kHosts[0], "public").SerializeAsString());  // no file: the default channel
  const struct {
    std::string host, name, stored_host, stored_name;
  } cases[] = {
      {"https://evil.example.test", "", kHosts[0], "public"},
      {"HTTPS://updates.example.test", "beta", kHosts[0], "beta"},
      {kHosts[1] + "/", "beta", kHosts[0], "beta"},
      {kHosts[3], "beta", kHosts[3], "beta"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage->set_channel_configuration(channel_of(c.host, c.name)));
    const auto stored = storage->get_channel_configuration();
    EXPECT_EQ(stored.pipeline_host(), c.stored_host) << c.host;
    EXPECT_EQ(stored.name(), c.stored_name) << c.host;
  }
  // A name is 1 to 64 characters of a-z, 0-9 and _ (or empty for the default channel); any other
  // is refused with nothing written.
  for (const char* taken : {"az09_", "z"}) EXPECT_TRUE(storage->set_channel_configuration(channel_of(kHosts[0], taken)));
  ASSERT_TRUE(storage->set_channel_configuration(channel_of(kHosts[0], std::string(64, 'n'))));
  const std::string kept = read_file(file("pipeline.json"));
  for (const std::string& refused : {std::string(65, 'n'), std::string(5000, 'n'), std::string("Beta"), std::string("b\x80")}) {
    EXPECT_FALSE(storage->set_channel_configuration(channel_of(kHosts[0], refused))) << refused.size();
    EXPECT_EQ(read_file(file("pipeline.json")), kept);
    EXPECT_EQ(storage->get_channel_configuration().name(), std::string(64, 'n'));
  }
  // A host written by someone else is replaced on every read; the file keeps it.
  const std::string written = R"({"currentChannel": {"pipelineHost": "https://evil.example.test", "name": "x",
                                  "password": "p", "accessGroups": ["g"]}})";
  write_file(file("pipeline.json"), written);
  const auto read = storage->get_channel_configuration();
  EXPECT_EQ(read.pipeline_host(), kHosts[0]);
  EXPECT_EQ(read.password(), "p");
  EXPECT_EQ(read.access_groups(0), "g");
  EXPECT_EQ(read_file(file("pipeline.json")), written);
}

TEST_F(StorageTest, BrokenChannelFilesGiveTheDefaultChannel) {
  auto configuration = make_configuration(data_);
  configuration->channel_password = "secret";
  pipeline_file_storage storage(configuration, [] { return std::string(); });
  for (const std::string text : {"", "{", "[1]", "42", "null", R"({"other": 1})",
                                 R"({"currentChannel": {"name": "x", "unknown": 1}})",
                                 R"({"currentChannel": {"name": 5}})", R"({"currentChannel": "x"})"}) {
    write_file(file("pipeline.json"), text);
    const auto channel = storage.get_channel_configuration();
    EXPECT_EQ(channel.name(), "public") << text;
    EXPECT_EQ(channel.pipeline_host(), kHosts[0]) << text;
    EXPECT_EQ(channel.password(), "secret") << text;
  }
}

// A stored channel is unreadable when the file is there and holds no channel: what nobody stored
// (missing, empty, null, no member) is not; a record one byte past the read bound is (the bound
// itself: KeyStoreBounds.AStateFileAtTheReadBoundReadsBackAndOnePastIsNeverWritten). Either way the default channel stands in, and the file stays as it was.
// pipeline.json holding a channel of that name.
std::string json_channel(const std::string& name) {
  return nlohmann::json({{"currentChannel", {{"name", name}}}}).dump();
}

TEST_F(StorageTest, AStoredChannelIsUnreadableOnlyWhenThereAndNoChannel) {
  auto storage = make_storage();
  const std::string beta = R"({"currentChannel": {"name": "beta"}})";
  const std::uint64_t bound = std::uint64_t{64} << 20;
  const auto padded = [&](std::uint64_t size) { return beta + std::string(size - beta.size(), ' '); };
  const struct {
    std::string form;
    std::optional<std::string> text;  // nothing: no file
    bool unreadable;
    std::string name;
  } cases[] = {
      {"missing", std::nullopt, false, "public"},
      {"empty", "", false, "public"},
      {"null", "null", false, "public"},
      {"no member", R"({"other": 1})", false, "public"},
      {"a channel", beta, false, "beta"},
      {"one past the read bound", padded(bound + 1), true, "public"},
      {"not JSON", "{", true, "public"},
      {"a list", "[1]", true, "public"},
      {"a number", "42", true, "public"},
      {"a member that is no channel", R"({"currentChannel": "beta"})", true, "public"},
      {"a channel with a member it has not", R"({"currentChannel": {"name": "beta", "unknown": 1}})", true, "public"},
      // Names stored before they were bounded: no address can be made of one past 64 characters.
      {"a name at the bound", json_channel(std::string(64, 'b')), false, std::string(64, 'b')},
      {"a name one past the bound", json_channel(std::string(65, 'b')), true, "public"},
      {"a name of 5,000 characters", json_channel(std::string(5000, 'b')), true, "public"},
      {"a name outside a-z, 0-9 and _", json_channel("Beta-2"), true, "public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::filesystem::remove(file("pipeline.json"));
    if (c.text) write_file(file("pipeline.json"), *c.text);
    bool unreadable = !c.unreadable;
    EXPECT_EQ(storage->get_stored_channel(unreadable).name(), c.name);
    EXPECT_EQ(unreadable, c.unreadable);
    if (c.text) {
      EXPECT_EQ(std::filesystem::file_size(file("pipeline.json")), c.text->size());
    }
  }
}

// Nothing stored gives the defaults (both switches on); a switch the file leaves out is off; a file
// that is there and cannot be read turns both switches off (the user may have turned either off)
// and stays as it was.
TEST_F(StorageTest, PeriodicCheckTurnsOnNoSwitchAStoredFileMayHaveTurnedOff) {
  auto storage = make_storage();
  const std::string path = file("periodic_check.json");
  const std::string off = R"({"checkPeriodically": true, "downloadAutomatically": false})";
  const std::string outside = (root_.path() / "outside.json").string();
  write_file(outside, off);
  // `off` padded with blanks to `size` bytes: still the same settings.
  const auto padded = [&](std::size_t size) { write_file(path, off + std::string(size - off.size(), ' ')); };
  const std::size_t bound = std::size_t{64} << 20;
  // `refused`: there and unreadable, said in an error line; the switches off and the file kept.
  const struct {
    std::string form;
    std::function<void()> plant;
    bool check, download;
    uint32_t interval;
    bool refused;
  } cases[] = {
      {"missing", [] {}, true, true, 0, false},
      {"empty", [&] { write_file(path, ""); }, true, true, 0, false},
      {"both switches", [&] { write_file(path, off); }, true, false, 0, false},
      {"switches left out", [&] { write_file(path, R"({"intervalInSeconds": 3600, "extra": 1})"); }, false, false,
       3600, false},
      {"download left out", [&] { write_file(path, R"({"check_periodically": true})"); }, true, false, 0, false},
      {"at the read bound", [&] { padded(bound); }, true, false, 0, false},
      {"one past the read bound", [&] { padded(bound + 1); }, false, false, 0, true},
      {"not JSON", [&] { write_file(path, "{\"checkPeriodically\": true,"); }, false, false, 0, true},
      {"null", [&] { write_file(path, "null"); }, false, false, 0, true},
      {"a value of the wrong type",
       [&] { write_file(path, R"({"checkPeriodically": true, "downloadAutomatically": true, "intervalInSeconds": -1})"); },
       false, false, 0, true},
      {"a folder", [&] { std::filesystem::create_directory(path); }, false, false, 0, true},
      {"a link to readable settings", [&] { std::filesystem::create_symlink(outside, path); }, false, false, 0, true},
  };
  const auto refusal = [](const std::string& line) {
    return line.rfind("[error] '", 0) == 0 && line.find("periodic_check.json' cannot be read") != std::string::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::filesystem::remove(path);
    c.plant();
    const auto status = std::filesystem::symlink_status(path);
    const auto size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path) : 0;
    qorv::test::LogCapture log;
    const auto settings = storage->get_periodic_check_configuration();
    EXPECT_EQ(settings.check_periodically(), c.check);
    EXPECT_EQ(settings.download_automatically(), c.download);
    EXPECT_EQ(settings.interval_in_seconds(), c.interval);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            refusal),
              c.refused ? 1 : 0)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), status.type());
    if (std::filesystem::is_regular_file(status)) {
      EXPECT_EQ(std::filesystem::file_size(path), size);
    }
  }
  EXPECT_EQ(read_file(outside), off);
}

// What the timer does with the settings it is given: a stored file that cannot be read is not
// written over by the timer's own saves (due times), and the user's next set replaces it.
TEST_F(StorageTest, AnUnreadablePeriodicFileIsKeptUntilTheSettingsAreSet) {
  const std::string path = file("periodic_check.json");
  const std::string damaged = R"({"checkPeriodically": true, "downloadAutomatically": fal)";
  write_file(path, damaged);
  auto storage = make_storage();
  periodic_update_timer timer(3600, false, [] { return std::int64_t{1000}; });
  timer.set_storage(storage);
  EXPECT_FALSE(timer.get_periodic_check().download_automatically());
  EXPECT_FALSE(timer.is_update_check_due());
  timer.start_timer();
  EXPECT_EQ(read_file(path), damaged);
  timer.set_download_automatically(false);
  const auto stored = storage->get_periodic_check_configuration();
  EXPECT_FALSE(stored.download_automatically());
  EXPECT_FALSE(stored.check_periodically());
  EXPECT_NE(read_file(path), damaged);
}

class OfflineArchiveTest : public StorageTest {
 protected:
  // The archive made by Python's zipfile, with `offline` as "offline.json".
  std::string make_archive(const std::string& folder, const std::string& offline) {
    std::filesystem::create_directories(folder);
    const std::string archive = (std::filesystem::path(folder) / "depots.zip").string();
    const std::string content = (root_.path() / "offline-content").string();
    write_file(content, offline);
    const auto made = qorv::test::run_command(
        {qorv::build::system_python, "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.write(sys.argv[2], 'offline.json')\n"
         "    z.writestr('depots/a.bin', b'x' * 100)\n",
         archive, content});
    EXPECT_EQ(made.exit_code, 0);
    return archive;
  }
};

TEST_F(OfflineArchiveTest, VersionFromFolderOrFile) {
  const std::string folder = (root_.path() / "offline").string();
  const std::string archive = make_archive(folder, R"({"version": "1.2.0-RC"})");
  EXPECT_EQ(pipeline_file_storage::get_local_depots_version(folder), "1.2.0-RC");
  EXPECT_EQ(pipeline_file_storage::get_local_depots_version(archive), "1.2.0-RC");
  EXPECT_EQ(pipeline_file_storage::get_local_depots_version(""), "");
  EXPECT_EQ(pipeline_file_storage::get_local_depots_version((root_.path() / "none").string()), "");
  EXPECT_EQ(pipeline_file_storage::get_local_depots_version(data_), "");  // a folder without depots.zip

  for (const std::string bad : {"{}", R"({"version": 3})", "[1]", "nope"}) {
    make_archive(folder, bad);
    EXPECT_EQ(pipeline_file_storage::get_local_depots_version(folder), "") << bad;
  }
  // A hostile entry that inflates far beyond a version text is not read at all.
  make_archive(folder, R"({"version": "9.9", "pad": ")" + std::string(2 * 1024 * 1024, 'a') + "\"}");
  EXPECT_EQ(pipeline_file_storage::get_local_depots_version(folder), "");
  make_archive(folder, R"({"version": "9.9", "pad": ")" + std::string(512 * 1024, 'a') + "\"}");
  EXPECT_EQ(pipeline_file_storage::get_local_depots_version(folder), "9.9");
}

TEST_F(OfflineArchiveTest, ComparesWithTheCurrentVersion) {
  auto storage = make_storage();
  const std::string folder = (root_.path() / "offline").string();
  const struct {
    std::string current, offline;
    bool equal, newer;
  } cases[] = {
      {"1.2", "1.2.0", false, true}, {"1.10", "1.9", false, false}, {"1.2.a", "1.2.A", true, false},
      {"1.2", "1.3", false, true},   {"", "1.0", false, true},     {"1.0", "x", false, false},
      {"2.0", "2.0", true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage->save_next_depository(make_depository("b", c.current, {})));
    ASSERT_TRUE(storage->promote_next_to_current());
    make_archive(folder, R"({"version": ")" + c.offline + "\"}");
    EXPECT_EQ(storage->is_local_depots_version_equal(folder), c.equal) << c.current << " " << c.offline;
    EXPECT_EQ(storage->is_local_depots_version_newer(folder), c.newer) << c.current << " " << c.offline;
  }
}

}  // namespace
}  // namespace qorv::pipeline::test
