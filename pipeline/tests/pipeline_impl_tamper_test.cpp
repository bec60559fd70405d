// What a hostile or broken update server can serve: each is refused before anything of the depot is
// unpacked, the pipeline shows an error, and a later check against the honest server clears it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline_site_fixture.h"
#include "test_support/command.h"
#include "utils/log.h"

namespace {

using namespace qorv::pipeline_test;

const json kContentKey = {{"name", "content-key-1"}, {"key", "MDEyMzQ1Njc4OWFiY2RlZg=="}};

struct TamperCase {
  std::string name;
  // Changes the honest site's routes (and the test's other site, for a foreign signer).
  std::function<void(json& routes, const json& site, const json& other)> tamper;
  bool capsule_refused = true;  // else the capsule is sound and may stay in the cache
};

json details_with(const json& site, const std::function<void(json&)>& change) {
  json details = site["details"];
  change(details);
  return {{"body", details.dump()}};
}

class PipelineTamperTest : public PipelineSiteTest {
 protected:
  json keyed_recipe() {
    json core = depot_recipe("core", 30000, 3);
    core["capsule_extra"] = {{"key", kContentKey}, {"header_sha", "index-pw"}};
    json r = recipe(json::array({core}));
    r["groups"][0]["keys"] = {{{"name", "content-key-1"}, {"version", 1}, {"lastModified", "3"},
                               {"key", kContentKey["key"]}}};
    return r;
  }
};

TEST_F(PipelineTamperTest, EachIsRefusedBeforeUnpackingAndALaterCheckClearsIt) {
  const json honest_recipe = keyed_recipe();
  json other_recipe = honest_recipe;
  other_recipe["out"] = (server.folder() / "other").string();
  const json other = qorv::test::make_update_site(other_recipe);
  publish(honest_recipe);
  const json honest = site;
  const std::string details_path = kUpdatePath + "/details.json";
  const std::string content_path = "/pipeline/v2/access/" + kAppGroup + "/content.json";

  const std::vector<TamperCase> cases = {
      {"a depot byte flipped",
       [](json& routes, const json& s, const json&) {
         std::string bytes = qorv::test::read_file(s["depots"]["core"]["path"].get<std::string>());
         bytes[bytes.size() / 2] ^= 0x01;
         const std::string flipped = s["depots"]["core"]["path"].get<std::string>() + ".flipped";
         qorv::test::write_file(flipped, bytes);
         routes["/depots/core.xz"] = {{"status", 404}, {"body", ""}};
         routes["/depots/core"] = {{"body_file", flipped}};
       }},
      {"a signature from another key",
       [&](json& routes, const json&, const json& o) {
         routes[details_path] = o["routes"][details_path];
         routes["/depots/core"] = o["routes"]["/depots/core"];
         routes["/depots/core.xz"] = o["routes"]["/depots/core.xz"];
       }},
      {"a MAC that does not match",
       [&](json& routes, const json& s, const json&) {
         routes[details_path] = details_with(s, [](json& d) { d["depots"][0]["mac"] = std::string(64, '0'); });
       }},
      {"details naming a foreign host",
       [&](json& routes, const json& s, const json&) {
         routes[details_path] = details_with(s, [&](json& d) {
           d["depots"][0]["url"] = "https://foreign.example.test/depots/core";
         });
       }},
      {"details with a traversal name",
       [&](json& routes, const json& s, const json&) {
         routes[details_path] = details_with(s, [](json& d) { d["depots"][0]["name"] = "../core"; });
       }},
      {"a replayed older build",
       [&](json& routes, const json& s, const json&) {
         routes[details_path] = details_with(s, [](json& d) { d["buildId"] = 41; });
       }},
      {"an endless depot",
       [&](json& routes, const json& s, const json&) {
         routes[details_path] = details_with(s, [](json& d) {
           d["depots"][0]["size"] = d["depots"][0]["size"].get<std::uint64_t>() / 4;
         });
       }},
      {"a key document for another group",
       [&](json& routes, const json&, const json&) {
         routes[content_path] = {{"body", json({{"accessGroup", "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"},
                                                {"lastModified", "3"},
                                                {"keys", honest_recipe["groups"][0]["keys"]}})
                                              .dump()}};
       },
       false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine state for each case.
    drop_pipeline();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    json routes = honest["routes"];
    c.tamper(routes, honest, other);
    server.set_routes(routes);
    make_pipeline();
    pipeline->start();
    const auto from = record.size();
    pipeline->check_for_updates();
    const int failed = record.wait_state(Status::UPDATER_ERROR, from);
    ASSERT_GE(failed, 0) << ::testing::PrintToString(record.states());
    EXPECT_NE(record.all()[failed].error_code(), 0);
    EXPECT_FALSE(std::filesystem::exists(depot_folder("42", "core") / "core" / "data.bin"));
    EXPECT_FALSE(std::filesystem::exists(depot_folder("41", "core")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data) / "depots" / "42" / ".." / "core"));
    if (!storage->get_build_id(Depot::NEXT).empty()) {
      for (const auto& depot : storage->get_depots(storage->get_build_id(Depot::NEXT)))
        EXPECT_NE(depot.state(), Depot::PRESENT) << depot.name();
    }
    // Nothing refused is kept in the cache for a later use.
    const auto cache = std::filesystem::path(data) / "cache";
    if (c.capsule_refused && std::filesystem::exists(cache)) {
      EXPECT_TRUE(std::filesystem::is_empty(cache));
    }
    EXPECT_EQ(pipeline->get_status().state(), Status::UPDATER_ERROR);

    server.set_routes(honest["routes"]);
    const auto retry = record.size();
    EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    ASSERT_GE(record.wait_state(Status::UPDATE_READY, retry), 0) << ::testing::PrintToString(record.states());
    EXPECT_EQ(qorv::test::read_file((depot_folder("42", "core") / "core" / "data.bin").string()).size(), 30000u);
  }
}

// Holds the thread that writes a log line containing `text` until released: a job's thread stopped
// between what it reported and the end it tells its group. No lock is held meanwhile, so every
// other thread logs on.
class HoldingSink : public spdlog::sinks::sink {
 public:
  explicit HoldingSink(std::string text) : text_(std::move(text)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) == std::string_view::npos) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, qorv::test::hung_bound(), [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  const std::string text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// A check that failed on its details may still be ending on a download thread when the next check
// starts: nothing it reports after that (its result, its error) answers the next check.
TEST_F(PipelineTamperTest, TheEndOfAFailedCheckNeverAnswersTheNextOne) {
  publish(keyed_recipe());
  const json honest = site;
  json routes = honest["routes"];
  routes[kUpdatePath + "/details.json"] = details_with(honest, [](json& d) { d["depots"][0]["name"] = "../core"; });
  server.set_routes(routes);

  const auto sink = std::make_shared<HoldingSink>("Processing of long json failed");
  const auto previous = spdlog::default_logger();
  utils::log::set_default_logger(std::make_shared<spdlog::logger>("held", sink));
  struct Restore {
    std::shared_ptr<HoldingSink> sink;
    std::shared_ptr<spdlog::logger> logger;
    ~Restore() {
      sink->release();
      utils::log::set_default_logger(logger);
    }
  } restore{sink, previous};

  make_pipeline();
  pipeline->start();
  const auto from = record.size();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATER_ERROR, from), 0) << ::testing::PrintToString(record.states());
  // The failed details' job has reported and not yet ended.
  ASSERT_TRUE(sink->wait_reached());

  server.set_routes(honest["routes"]);
  const auto retry = record.size();
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  sink->release();
  // A check after an error first clears it (NO_UPDATES), then announces itself.
  const int checking = record.wait_state(Status::CHECKING_FOR_UPDATES, retry);
  ASSERT_GE(checking, 0) << ::testing::PrintToString(record.states());
  const int ended = record.wait_for(
      [](const Status& s) {
        return s.state() == Status::UPDATE_READY || s.state() == Status::NO_UPDATES ||
               s.state() == Status::UPDATER_ERROR;
      },
      static_cast<std::size_t>(checking) + 1);
  ASSERT_GE(ended, 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(record.all()[ended].state(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  EXPECT_EQ(qorv::test::read_file((depot_folder("42", "core") / "core" / "data.bin").string()).size(), 30000u);
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;

// A consistent summary and details of a build older than the installed one: refused on the
// installed build's own channel (the configured one when it was never recorded), taken after a
// channel change. Build 42 is installed from the public channel.
class OlderBuildTest : public PipelineSiteTest {
 protected:
  void SetUp() override {
    publish(recipe(json::array({depot_recipe("core", 2000, 3)}), 42));
    ASSERT_NO_FATAL_FAILURE(install_offered_build());
    ASSERT_EQ(json::parse(qorv::test::read_file(channels_file.string())), json({{"42", "public"}}));
  }
  // Offers build 41 on the channel `on` (published once per channel) and expects it refused on a
  // pipeline set to that channel, the record of channels left as it was.
  void expect_rollback_refused(const std::string& why, const std::string& on = "public") {
    SCOPED_TRACE(why + " on " + on);
    if (offered_on != on) {
      publish(recipe(json::array({depot_recipe("core", 2000, 5)}), 41,
                     {{"update_path", "/pipeline/v2/update/ambitplus4/win/" + on}}));
      offered_on = on;
    }
    expect_offer_refused_keeping(channels_file, [&] {
      qorv::protocol::updates::Channel channel = pipeline->get_channel();
      channel.set_name(on);
      pipeline->set_channel(channel);
    });
    EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "42");
  }
  // Offers `build` on the channel `on`, starts a pipeline on that channel and checks once; the
  // first status of the check.
  std::size_t check_offer_on(int build, int seed, const std::string& on) {
    publish(recipe(json::array({depot_recipe("core", 2000, seed)}), build,
                   {{"update_path", "/pipeline/v2/update/ambitplus4/win/" + on}}));
    offered_on.clear();
    make_pipeline();
    pipeline->start();
    qorv::protocol::updates::Channel channel = pipeline->get_channel();
    channel.set_name(on);
    pipeline->set_channel(channel);
    const auto first = record.size();
    pipeline->check_for_updates();
    return first;
  }

  const std::filesystem::path channels_file = std::filesystem::path(data) / "build_channels.json";
  std::string offered_on;
};

TEST_F(OlderBuildTest, IsRefusedOnTheInstalledBuildsChannelRecordedOrNot) {
  expect_rollback_refused("recorded channel");
  std::filesystem::remove(channels_file);
  expect_rollback_refused("channel never recorded");
}

// A record that is there but cannot be read leaves the installed build's channel unknown, never
// the configured one: an older build is refused on every channel (here beta, which a readable
// record naming another channel would let through). Each form stays as it was planted.
TEST_F(OlderBuildTest, IsRefusedOnEveryChannelWhileTheRecordCannotBeRead) {
  const auto outside = std::filesystem::path(data).parent_path() / "channels elsewhere.json";
  qorv::test::write_file(outside.string(), json({{"42", "alpha"}}).dump());
  const std::vector<std::pair<std::string, std::function<void()>>> unreadable = {
      {"not JSON", [&] { qorv::test::write_file(channels_file.string(), "{\"42\": \"alph"); }},
      {"not a record", [&] { qorv::test::write_file(channels_file.string(), "[\"42\", \"alpha\"]"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(channels_file.c_str(), 0600), 0); }},
      {"a link", [&] { std::filesystem::create_symlink(outside, channels_file); }},
      {"a folder", [&] { std::filesystem::create_directory(channels_file); }},
  };
  for (const auto& [form, plant] : unreadable) {
    plant();
    expect_rollback_refused(form, "beta");
    std::filesystem::remove(channels_file);
  }
}

// The channel of a build recorded as unknown or damaged is no channel either; with the record
// gone again, the configured channel is the installed build's.
TEST_F(OlderBuildTest, IsRefusedOnEveryChannelWhileTheInstalledBuildsChannelIsUnknown) {
  for (const json& value : {json(""), json(7), json::object()}) {
    qorv::test::write_file(channels_file.string(), json({{"42", value}}).dump());
    expect_rollback_refused("recorded as " + value.dump(), "beta");
  }
  std::filesystem::remove(channels_file);
  expect_rollback_refused("channel never recorded, back on the configured channel");
}

TEST_F(OlderBuildTest, IsTakenOnAnotherChannelAndANewerOneOnTheSame) {
  // A build with a higher number on the same channel is an ordinary update (ids compare as numbers).
  publish(recipe(json::array({depot_recipe("core", 2000, 7)}), 100));
  make_pipeline();
  pipeline->start();
  auto from = record.size();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "100");

  // Moving to another channel may move to an older build.
  from = check_offer_on(41, 5, "beta");
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "41");
  EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "42");
  EXPECT_EQ(json::parse(qorv::test::read_file(channels_file.string()))["41"], "beta");

  // A newer build taken while the record cannot be read records the installed build's channel as
  // unknown, so that the record, readable again, does not take it for the configured one.
  qorv::test::write_file(channels_file.string(), "not a record");
  from = check_offer_on(43, 9, "public");
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "43");
  EXPECT_EQ(json::parse(qorv::test::read_file(channels_file.string())), json({{"42", ""}, {"43", "public"}}));
}

// The stored channel there but unreadable is a channel nobody chose: the default one is asked, but
// an older build it offers is refused as on the installed build's own channel (42 came from beta,
// so a move to the default channel could go back), nothing of it is fetched, and the file is left
// as it was (past the read bound too: StorageTest.AStoredChannelIsUnreadableOnlyWhenThereAndNoChannel).
// Missing or empty, the default channel is the one chosen, and the move back is taken.
TEST_F(PipelineSiteTest, AStoredChannelThatCannotBeReadLetsNoOlderBuildIn) {
  publish(recipe(json::array({depot_recipe("core", 2000, 3)}), 42));
  ASSERT_NO_FATAL_FAILURE(install_offered_build());
  qorv::test::write_file((std::filesystem::path(data) / "build_channels.json").string(), json({{"42", "beta"}}).dump());
  const auto stored = std::filesystem::path(data) / "pipeline.json";
  const std::string chosen = json({{"currentChannel", {{"name", "public"}}}}).dump();
  const auto outside = std::filesystem::path(data).parent_path() / "channel elsewhere.json";
  qorv::test::write_file(outside.string(), chosen);
  publish(recipe(json::array({depot_recipe("core", 2000, 5)}), 41));
  const auto check = [&] {
    make_pipeline();
    pipeline->start();
    const auto from = record.size();
    pipeline->check_for_updates();
    return from;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> unreadable = {
      {"not JSON", [&] { qorv::test::write_file(stored.string(), "{\"currentChannel\": {\"na"); }},
      {"not a record", [&] { qorv::test::write_file(stored.string(), "[\"public\"]"); }},
      {"a channel that is none", [&] { qorv::test::write_file(stored.string(), "{\"currentChannel\": 7}"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0); }},
      {"a link to a record", [&] { std::filesystem::create_symlink(outside, stored); }},
      {"a folder", [&] { std::filesystem::create_directory(stored); }},
  };
  for (const auto& [form, plant] : unreadable) {
    SCOPED_TRACE(form);
    std::filesystem::remove(stored);
    plant();
    expect_offer_refused_keeping(stored);
  }
  const std::vector<std::pair<std::string, std::function<void()>>> chosen_forms = {
      {"missing", [] {}},
      {"empty", [&] { qorv::test::write_file(stored.string(), ""); }},
  };
  for (const auto& [form, plant] : chosen_forms) {
    SCOPED_TRACE(form);
    std::filesystem::remove(stored);
    plant();
    ASSERT_GE(record.wait_state(Status::UPDATE_READY, check()), 0) << ::testing::PrintToString(record.states());
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "41");
    EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "42");
    drop_pipeline();
  }
}

// The installed build's record there but unreadable is an unknown installed build, never none: no
// offered build, older or newer, is taken (nothing of it fetched) until a build is promoted over
// it, and the record stays as it was. Readable again, the next newer build is taken.
TEST_F(PipelineSiteTest, AnInstalledRecordThatCannotBeReadTakesNoOfferedBuild) {
  publish(recipe(json::array({depot_recipe("core", 2000, 3)}), 42));
  ASSERT_NO_FATAL_FAILURE(install_offered_build());
  const auto current = std::filesystem::path(data) / "current.json";
  const auto saved = std::filesystem::path(data).parent_path() / "current.json.saved";
  std::filesystem::copy_file(current, saved);
  const std::vector<std::pair<std::string, std::function<void()>>> unreadable = {
      {"not JSON", [&] { qorv::test::write_file(current.string(), "{\"buildId\": \"4"); }},
      {"no record", [&] { qorv::test::write_file(current.string(), "[42]"); }},
      {"past the read bound", [&] {
         std::filesystem::copy_file(saved, current, std::filesystem::copy_options::overwrite_existing);
         std::filesystem::resize_file(current, (std::uintmax_t{64} << 20) + 1);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0); }},
      {"a link to the record", [&] { std::filesystem::create_symlink(saved, current); }},
      {"a folder", [&] { std::filesystem::create_directory(current); }},
  };
  for (const int offered : {41, 43}) {
    publish(recipe(json::array({depot_recipe("core", 2000, offered)}), offered));
    for (const auto& [form, plant] : unreadable) {
      SCOPED_TRACE(form + " offered " + std::to_string(offered));
      std::filesystem::remove(current);
      plant();
      expect_offer_refused_keeping(current);
    }
  }
  std::filesystem::remove(current);
  std::filesystem::copy_file(saved, current);
  make_pipeline();
  pipeline->start();
  const auto from = record.size();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "42");
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "43");

  // A promotion replaces an unreadable record: the promoted build is then the installed one.
  drop_pipeline();
  qorv::test::write_file(current.string(), "not a record");
  auto promoting = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(),
                                                                           [] { return std::string("DE"); });
  promoting->prepare();
  EXPECT_TRUE(promoting->installed_record_unreadable());
  ASSERT_TRUE(promoting->promote_next_to_current());
  EXPECT_FALSE(promoting->installed_record_unreadable());
  EXPECT_EQ(promoting->get_build_id(Depot::CURRENT), "43");
}

}  // namespace
