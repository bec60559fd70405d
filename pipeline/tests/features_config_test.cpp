/*
 * Checks how a features file decides which depots stay: conditions are judged against a region, a
 * platform and a table of flags, a file is read into a FeatureConfig or refused whole, and depots
 * are then removed or locked. The condition tests judge items built in memory, while the file
 * tests write JSON to a temporary folder and pass what was read to the same judging function. The
 * removal test works on storage and a cache, then looks at a reloaded storage to see what was
 * saved. The lock test needs no storage, since it hands the scan two callbacks over a local map.
 */
#include "pipeline/features_config.h"
#include "pipeline/storage_error.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pipeline/cache_manager.h"
#include "test_support/pipeline/services_test_support.h"
#include "test_support/pipeline/storage_fixture.h"
#include "test_support/command.h"
#include "qorv_util/protobuf_utils.h"

namespace {

using qorv::pipeline::feature_conditions_valid;
using qorv::pipeline::read_features_config;
using qorv::pipeline::region_condition_valid;
using qorv::pipeline_test::LogLines;
using qorv::protocol::updates::Depot;
using qorv::protocol::updates::FeatureConditions;
using qorv::protocol::updates::FeatureConfig;
using qorv::protocol::updates::RegionCondition;

// Adds the codes exactly as given, with no lower-casing, so that a row can show that the judged
// function folds the case of the listed codes as well as that of the user's region.
RegionCondition region(RegionCondition::ConditionType type, std::vector<std::string> codes) {
  RegionCondition condition;
  condition.set_type(type);
  for (auto& code : codes) condition.add_codes(code);
  return condition;
}

// The first two rows trace the rule: "DE" is lower-cased to "de" and found in the list, so ALLOW
// gives true and RESTRICT gives false. The "it" rows are the reverse, as the code is not listed.
TEST(FeatureConditions, RegionConditions) {
  struct Case {
    std::string region;
    RegionCondition condition;
    bool expected;
  } cases[] = {
      {"DE", region(RegionCondition::ALLOW, {"de", "fr"}), true},
      {"DE", region(RegionCondition::RESTRICT, {"de", "fr"}), false},
      {"de", region(RegionCondition::ALLOW, {"FR", "DE"}), true},
      {"it", region(RegionCondition::ALLOW, {"de", "fr"}), false},
      {"it", region(RegionCondition::RESTRICT, {"de", "fr"}), true},
      {"de", region(RegionCondition::ALLOW, {"d"}), false},  // exact after lower-casing, no prefixes
      {"de", region(RegionCondition::RESTRICT, {"deu"}), true},
      {"de", region(RegionCondition::INVALID, {"de"}), false},
      {"de", region(static_cast<RegionCondition::ConditionType>(7), {"de"}), false},
      {"cn", region(RegionCondition::RESTRICT, {}), true},
      // An unknown region never passes: the user may be in a restricted country.
      {"", region(RegionCondition::RESTRICT, {"cn"}), false},
      {"", region(RegionCondition::ALLOW, {""}), false},
      {"001", region(RegionCondition::RESTRICT, {"cn"}), false},
      {"c1", region(RegionCondition::RESTRICT, {"cn"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(region_condition_valid(c.region, c.condition), c.expected)
        << "'" << c.region << "' " << c.condition.ShortDebugString();
  }
  // Made after the table has run, so that the line looked for is that of the call below and not of
  // the table's own INVALID row.
  LogLines log;
  region_condition_valid("de", region(RegionCondition::INVALID, {"de"}));
  EXPECT_TRUE(log.has("[error] check_conditions_valid -- cond type is invalid!"));
}

// A flag has three cases here: "on" and "off" are in the map and "absent" is not. The item's
// default counts only for the absent one, so "off" with a default of true still fails, while
// "absent" with the same default passes.
TEST(FeatureConditions, ItemConditionsInOrder) {
  const std::map<std::string, bool> flags = {{"on", true}, {"off", false}};
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns
  // one. A text that does not parse therefore marks the test as failed, and the case goes on with
  // whatever was parsed.
  const auto item = [](const std::string& text) {
    FeatureConfig::Item parsed;
    EXPECT_TRUE(qorv::util::protobuf::proto_from_json_string(text, parsed, false, false)) << text;
    return parsed;
  };
  struct Case {
    const char* json;
    std::string region;
    bool expected;
    const char* line;  // logged
  } cases[] = {
      {R"({"name": "plain"})", "de", true, "'plain' - all conditions were met"},
      {R"({"name": "f", "conditions": {"flagMustBeEnabled": {"flag": "on"}}})", "de", true, "all conditions were met"},
      {R"({"name": "f", "conditions": {"flagMustBeEnabled": {"flag": "off", "default": true}}})", "de", false,
       "f - feature flag 'off' is disabled"},
      {R"({"name": "f", "conditions": {"flagMustBeEnabled": {"flag": "absent", "default": true}}})", "de", true,
       "all conditions were met"},
      {R"({"name": "f", "conditions": {"flagMustBeEnabled": {"flag": "absent"}}})", "de", false,
       "feature flag 'absent' is disabled"},
      {R"({"name": "p", "conditions": {"platformOnly": "win"}})", "de", true, "all conditions were met"},
      {R"({"name": "p", "conditions": {"platformOnly": "osx"}})", "de", false,
       "p - current platform does not match conditions"},
      {R"({"name": "p", "conditions": {"platformOnly": 9}})", "de", false, "current platform does not match"},
      {R"({"name": "r", "conditions": {"region": {"codes": ["cn"], "type": "RESTRICT"}}})", "CN", false,
       "r - region 'CN' does not match conditions"},
      {R"({"name": "r", "conditions": {"region": {"codes": ["cn"], "type": "RESTRICT"}}})", "", false,
       "region '' is unknown"},
      // The flag is judged before the region.
      {R"({"name": "fr", "conditions": {"flagMustBeEnabled": {"flag": "off"}, "region": {"codes": ["cn"],
          "type": "RESTRICT"}}})",
       "CN", false, "feature flag 'off' is disabled"},
  };
  for (const auto& c : cases) {
    // A new log for each case: several rows expect the same words, and a line left by an earlier
    // row would otherwise satisfy a later one.
    LogLines log;
    EXPECT_EQ(feature_conditions_valid(item(c.json), c.region, flags), c.expected) << c.json;
    EXPECT_TRUE(log.has(c.line)) << c.json;
  }
}

class FeaturesFileTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a text has to be read before the next one is written.
  qorv::filesystem::path write(const std::string& text) {
    const auto file = dir_.path() / "features.json";
    qorv::test::write_file(file.string(), text);
    return qorv::filesystem::path(file.string());
  }
  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
};

TEST_F(FeaturesFileTest, AGoodFileIsReadWhole) {
  FeatureConfig config;
  std::string error;
  ASSERT_TRUE(read_features_config(write(R"({
    "configurations": [
      {"name": "china", "conditions": {"region": {"codes": ["cn"], "type": "RESTRICT"}, "platformOnly": "win"},
       "actions": {"conditionalDepots": ["maps", "voice"], "addFeatureFlags": ["x"]}, "comment": "ignored"},
      {"name": "beta", "conditions": {"flagMustBeEnabled": {"flag": "beta", "default": false}}}
    ],
    "schemaVersion": 3})"),
                                   config, error))
      << error;
  // Also shows that the extra "comment" member of the first item does not stop the read.
  ASSERT_EQ(config.configurations_size(), 2);
  EXPECT_EQ(config.configurations(0).actions().conditional_depots_size(), 2);
  EXPECT_EQ(config.configurations(0).conditions().region().type(), RegionCondition::RESTRICT);
  EXPECT_EQ(config.configurations(1).conditions().flag_must_be_enabled().flag(), "beta");

  // A condition type of a later schema reads as INVALID, which never holds: the depot stays away.
  ASSERT_TRUE(read_features_config(
      write(R"({"configurations": [{"name": "n", "conditions": {"region": {"codes": ["cn"], "type": "SOMETIMES"}}}]})"),
      config, error));
  // "de" is not among the listed codes, so a RESTRICT condition would have passed here. Only a
  // type that was read as INVALID gives false.
  EXPECT_FALSE(feature_conditions_valid(config.configurations(0), "de", {}));
  // So does a platform of a later schema, named or numbered; the known ones keep their meaning.
  ASSERT_TRUE(read_features_config(write(R"({"configurations": [
      {"name": "linux", "conditions": {"platformOnly": "linux"}},
      {"name": "nine", "conditions": {"platform_only": 9}},
      {"name": "win", "conditions": {"platformOnly": "win"}},
      {"name": "plain"}]})"),
                                   config, error))
      << error;
  // The same config held two items and then one. Four, and not seven, shows that a read replaces
  // what the message held instead of adding to it.
  ASSERT_EQ(config.configurations_size(), 4);
  EXPECT_FALSE(feature_conditions_valid(config.configurations(0), "de", {}));
  // This item spells its field platform_only, the others platformOnly. Had the spelling been
  // skipped as unknown, the item would have no condition and would pass like "plain", so false
  // shows that both are read.
  EXPECT_FALSE(feature_conditions_valid(config.configurations(1), "de", {}));
  EXPECT_TRUE(feature_conditions_valid(config.configurations(2), "de", {}));
  EXPECT_TRUE(feature_conditions_valid(config.configurations(3), "de", {}));
}

TEST_F(FeaturesFileTest, ABadFileGivesNoConfigurationAtAll) {
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"configurations": 5})",
      // A first item that reads well and a second that does not: nothing of it is kept.
      R"({"configurations": [{"name": "a", "actions": {"conditionalDepots": ["maps"]}},
                             {"name": "b", "conditions": {"flagMustBeEnabled": {"default": "maybe"}}}]})",
      R"({"configurations": [{"name": "a", "actions": {"conditionalDepots": [{"depot": "maps"}]}}]})",
  };
  for (const char* text : bad) {
    // Both are made anew for each text, so that neither an item nor an error left by the previous
    // text can affect the checks.
    FeatureConfig config;
    std::string error;
    EXPECT_FALSE(read_features_config(write(text), config, error)) << text;
    EXPECT_EQ(config.configurations_size(), 0) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  FeatureConfig config;
  std::string error;
  EXPECT_FALSE(read_features_config(qorv::filesystem::path((dir_.path() / "none.json").string()), config, error));
  EXPECT_FALSE(error.empty());
  const auto big = dir_.path() / "big.json";
  { std::ofstream(big.string()); }
  // Grows the empty file to one byte over the limit without writing the content out. The stream
  // above is a temporary and has closed the file by the end of its statement.
  std::filesystem::resize_file(big, qorv::pipeline::MAX_FEATURES_CONFIG_BYTES + 1);
  EXPECT_FALSE(read_features_config(qorv::filesystem::path(big.string()), config, error));
  // The string already holds the missing file's error, so the test looks for the words of the size
  // limit; a check that it is not empty would prove nothing.
  EXPECT_NE(error.find("is larger than"), std::string::npos) << error;
}

using qorv::pipeline::test::make_depository;
using qorv::pipeline::test::make_depot;

class UnfitDepotTest : public qorv::pipeline::test::StorageTest {};

TEST_F(UnfitDepotTest, RemovesRecordDependenciesCacheAndFolder) {
  auto storage = make_storage();
  storage->prepare();
  // The link between depot and cache: the same string is the depot's mac and the name under which
  // the capsule is cached, and through it the removal finds the entry.
  const std::string mac(64, 'a');
  auto maps = make_depot("maps", Depot::PRESENT);
  maps.set_mac(mac);
  const auto folder = root_.path() / "data/depots/b1/maps";
  qorv::test::write_file((folder / "sub/tile.bin").string(), "tile");
  maps.set_local_folder(folder.string());
  // Saved as the next depository, which is why the removals below name Depot::NEXT.
  ASSERT_TRUE(storage->save_next_depository(
      make_depository("b1", "1.0", {maps, make_depot("ui", Depot::ABSENT, {"maps", "core"}), make_depot("core", Depot::ABSENT)})));
  const auto configuration = qorv::pipeline::test::make_configuration(data_);
  qorv::pipeline::simple_cache_manager cache(qorv::pipeline::data_folder_of(*configuration),
                                             qorv::filesystem::path((root_.path() / "data/cache").string()));
  std::istringstream capsule("capsule bytes");
  ASSERT_TRUE(cache.add(mac, capsule));

  LogLines log;
  qorv::pipeline::remove_unfit_depot(*storage, &cache, Depot::NEXT, storage->get_depot("b1", "maps"), "china");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(cache.find(mac), nullptr);
  // The checks use a reloaded storage and not the one that did the removal, so a change made only
  // in memory would fail them. "ui" must stay, with "maps" cut from its dependencies and "core"
  // kept.
  auto reloaded = reload();
  const auto depots = reloaded->get_depots("b1");
  ASSERT_EQ(depots.size(), 2u);
  EXPECT_EQ(depots[0].name(), "ui");
  ASSERT_EQ(depots[0].depends_on_size(), 1);
  EXPECT_EQ(depots[0].depends_on(0), "core");
  EXPECT_TRUE(log.has("Found a depot ('maps') which does not fit the 'china' conditions."));
  // The three are the depot folder itself, "sub" and "sub/tile.bin".
  EXPECT_TRUE(log.has("Files and directories for depot ('maps') were removed successfully. Num: 3."));

  // A second item naming the same depot finds it gone: logged, nothing thrown.
  qorv::pipeline::remove_unfit_depot(*storage, &cache, Depot::NEXT, maps, "beta");
  EXPECT_TRUE(log.has("Depot 'maps' not found in depository. Cannot remove it."));
  EXPECT_EQ(reload()->get_depots("b1").size(), 2u);
}

TEST(LockUndisclosed, LocksSpreadToEveryDependantAndStop) {
  // Dependants listed before what they depend on: the scan starts again after each lock.
  std::vector<Depot> depots = {
      make_depot("grandchild", Depot::ABSENT, {"child"}),  make_depot("child", Depot::ABSENT, {"core", "undisclosed"}),
      make_depot("undisclosed", Depot::ABSENT),            make_depot("core", Depot::ABSENT),
      make_depot("present", Depot::PRESENT, {"child"}),    make_depot("ghost", Depot::ABSENT, {"not-in-build"}),
      make_depot("cycle_a", Depot::ABSENT, {"cycle_b"}),   make_depot("cycle_b", Depot::ABSENT, {"cycle_a", "grandchild"}),
  };
  // The callbacks work on this map and leave the vector as it was. The scan must therefore ask for
  // a state by name each time, because the states inside `depots` are out of date after the first
  // lock.
  std::map<std::string, Depot::State> states;
  for (const auto& d : depots) states[d.name()] = d.state();
  std::vector<std::string> order;
  qorv::pipeline::lock_undisclosed(
      depots,
      [&](const std::string& name) {
        const auto it = states.find(name);
        // Reached for a name that no depot has, such as the "not-in-build" that "ghost" depends
        // on. Nothing here catches it, so the scan has to handle the exception itself and leave
        // "ghost" ABSENT.
        if (it == states.end()) throw qorv::pipeline::pipeline_file_storage_exception(name);
        return it->second;
      },
      [&](const std::string& name, Depot::State from) {
        // The state the scan says it is changing from must be the one held now.
        EXPECT_EQ(states.at(name), from);
        states[name] = Depot::LOCKED;
        order.push_back(name);
      });
  // "core" and "undisclosed" differ only in name, and only the latter is locked at the start. Its
  // lock lets "child" follow, then "grandchild", then "cycle_b" through "grandchild", and last
  // "cycle_a" through "cycle_b". The cycle ends because a LOCKED depot is not locked again.
  EXPECT_EQ(order, (std::vector<std::string>{"undisclosed", "child", "grandchild", "cycle_b", "cycle_a"}));
  EXPECT_EQ(states["core"], Depot::ABSENT);
  EXPECT_EQ(states["present"], Depot::PRESENT);  // only ABSENT depots follow the lock
  EXPECT_EQ(states["ghost"], Depot::ABSENT);
}

}  // namespace
