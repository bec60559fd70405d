// What a hostile or broken update server can serve: each is refused before anything of the depot is
// unpacked, the pipeline shows an error, and a later check against the honest server clears it.

#include <gtest/gtest.h>

#include <filesystem>

#include "pipeline_site_fixture.h"
#include "test_support/command.h"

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

}  // namespace

namespace {

using namespace qorv::pipeline_test;

// A consistent summary and details of a build older than the installed one: refused on the
// installed build's own channel (the configured one when it was never recorded), taken after a
// channel change.
TEST_F(PipelineSiteTest, AnOlderBuildIsRefusedOnItsOwnChannelAndTakenOnAnother) {
  const auto install_offered_build = [&] {
    make_pipeline();
    pipeline->start();
    const auto from = record.size();
    pipeline->check_for_updates();
    ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
    drop_pipeline();
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(),
                                                                     [] { return std::string("DE"); });
    s->prepare();
    ASSERT_TRUE(s->promote_next_to_current());
  };
  const auto expect_rollback_refused = [&](const std::string& why) {
    SCOPED_TRACE(why);
    publish(recipe(json::array({depot_recipe("core", 2000, 5)}), 41));
    make_pipeline();
    pipeline->start();
    const auto details_hits = hits(kUpdatePath + "/details.json");
    const auto core_hits = depot_hits("core");
    const auto from = record.size();
    pipeline->check_for_updates();
    const int failed = record.wait_state(Status::UPDATER_ERROR, from);
    ASSERT_GE(failed, 0) << ::testing::PrintToString(record.states());
    EXPECT_EQ(record.all()[failed].error_code(), qorv::pipeline::pipeline_constants::error_rollback);
    EXPECT_EQ(hits(kUpdatePath + "/details.json"), details_hits);
    EXPECT_EQ(depot_hits("core"), core_hits);
    EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "42");
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "");
    EXPECT_EQ(pipeline->get_status().state(), Status::UPDATER_ERROR);
  };

  publish(recipe(json::array({depot_recipe("core", 2000, 3)}), 42));
  install_offered_build();
  const auto channels_file = std::filesystem::path(data) / "build_channels.json";
  EXPECT_EQ(json::parse(qorv::test::read_file(channels_file.string())), json({{"42", "public"}}));
  expect_rollback_refused("recorded channel");

  std::filesystem::remove(channels_file);
  expect_rollback_refused("channel never recorded");

  // A build with a higher number on the same channel is an ordinary update (ids compare as numbers).
  publish(recipe(json::array({depot_recipe("core", 2000, 7)}), 100));
  make_pipeline();
  pipeline->start();
  auto from = record.size();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "100");

  // Moving to another channel may move to an older build.
  publish(recipe(json::array({depot_recipe("core", 2000, 5)}), 41,
                 {{"update_path", "/pipeline/v2/update/ambitplus4/win/beta"}}));
  make_pipeline();
  pipeline->start();
  qorv::protocol::updates::Channel beta = pipeline->get_channel();
  beta.set_name("beta");
  pipeline->set_channel(beta);
  from = record.size();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY, from), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "41");
  EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "42");
  EXPECT_EQ(json::parse(qorv::test::read_file(channels_file.string()))["41"], "beta");
}

}  // namespace
