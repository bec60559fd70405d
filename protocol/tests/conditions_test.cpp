/*
 * Checks the decision rules for regions, feature conditions and launch masks against fixed
 * expected answers. The region and mask tests walk tables of inputs and results, while the feature
 * test builds one item per case and compares the reported check. Small builders supply the inputs:
 * one fills a region condition, one turns a map into a flag look-up, and one lets a callback fill
 * an item's conditions. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "protocol/conditions.h"

namespace qorv::protocol {
namespace {

using updates::FeatureConditions;
using updates::RegionCondition;
using Mask = installer::Installer_Launchable;

RegionCondition region(RegionCondition::ConditionType type, std::vector<std::string> codes) {
  RegionCondition condition;
  condition.set_type(type);
  for (const std::string& code : codes) condition.add_codes(code);
  return condition;
}

TEST(RegionConditions, AllowAndRestrictIgnoreAsciiCase) {
  struct Case {
    RegionCondition condition;
    const char* region;
    RegionCheck expected;
  };
  // An empty code list admits nobody under ALLOW and shuts nobody out under RESTRICT. Type 3,
  // stored through a cast, must give does_not_hold, whereas INVALID and an untouched condition
  // give invalid_type.
  const std::vector<Case> cases = {
      {region(RegionCondition::ALLOW, {"DE", "at"}), "de", RegionCheck::holds},
      {region(RegionCondition::ALLOW, {"DE", "at"}), "AT", RegionCheck::holds},
      {region(RegionCondition::ALLOW, {"DE", "at"}), "fr", RegionCheck::does_not_hold},
      {region(RegionCondition::RESTRICT, {"DE", "at"}), "fr", RegionCheck::holds},
      {region(RegionCondition::RESTRICT, {"DE", "at"}), "de", RegionCheck::does_not_hold},
      {region(RegionCondition::RESTRICT, {"DE", "at"}), "At", RegionCheck::does_not_hold},
      {region(RegionCondition::ALLOW, {}), "de", RegionCheck::does_not_hold},
      {region(RegionCondition::RESTRICT, {}), "de", RegionCheck::holds},
      {region(RegionCondition::INVALID, {"de"}), "de", RegionCheck::invalid_type},
      {region(static_cast<RegionCondition::ConditionType>(3), {"de"}), "de",
       RegionCheck::does_not_hold},
      {RegionCondition(), "de", RegionCheck::invalid_type},  // an absent variant region
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_region_condition(c.condition, c.region), c.expected)
        << c.condition.ShortDebugString() << " region " << c.region;
  }
}

// The lambda captures the map by copy, so the look-up stays valid after this function returns. A
// missing name yields nullopt, which is distinct from a flag stored as false.
FlagLookup snapshot(std::map<std::string, bool> flags) {
  return [flags](const std::string& name) -> std::optional<bool> {
    const auto found = flags.find(name);
    return found == flags.end() ? std::nullopt : std::optional<bool>(found->second);
  };
}

// Calling mutable_conditions() marks the conditions as present even when fill sets nothing.
updates::FeatureConfig_Item item_with(const std::function<void(FeatureConditions&)>& fill) {
  updates::FeatureConfig_Item item;
  fill(*item.mutable_conditions());
  return item;
}

TEST(FeatureItems, FirstFailingStepDecides) {
  const auto flag = [](const char* name, bool fallback) {
    return [=](FeatureConditions& c) {
      c.mutable_flag_must_be_enabled()->set_flag(name);
      c.mutable_flag_must_be_enabled()->set_default_(fallback);
    };
  };
  // A known flag overrides the item's fallback: xdelta_enabled fails despite a fallback of true,
  // and pipl_cn_enabled holds despite false. Only an absent flag takes the fallback.
  const FlagLookup flags = snapshot({{"xdelta_enabled", false}, {"pipl_cn_enabled", true}});
  EXPECT_EQ(check_feature_item(updates::FeatureConfig_Item(), "de", flags), FeatureCheck::holds);
  EXPECT_EQ(check_feature_item(item_with(flag("absent", false)), "de", flags),
            FeatureCheck::flag_disabled);
  EXPECT_EQ(check_feature_item(item_with(flag("absent", true)), "de", flags), FeatureCheck::holds);
  EXPECT_EQ(check_feature_item(item_with(flag("xdelta_enabled", true)), "de", flags),
            FeatureCheck::flag_disabled);
  EXPECT_EQ(check_feature_item(item_with(flag("pipl_cn_enabled", false)), "de", flags),
            FeatureCheck::holds);
  // Proto3 enums are open, so the cast can store numbers such as -1; of these five, 0 and 1 alone
  // may pass.
  for (int platform : {0, 1, 2, -1, 7}) {
    const auto item = item_with([=](FeatureConditions& c) {
      c.set_platform_only(static_cast<FeatureConditions::Platform>(platform));
    });
    EXPECT_EQ(check_feature_item(item, "de", flags),
              platform == 0 || platform == 1 ? FeatureCheck::holds : FeatureCheck::platform_not_met)
        << platform;
  }
  // Flag and region would both refuse "de" here, so expecting flag_disabled fixes that the flag is
  // tested before the region.
  const auto restricted_with_disabled_flag = item_with([&](FeatureConditions& c) {
    flag("xdelta_enabled", true)(c);
    *c.mutable_region() = region(RegionCondition::RESTRICT, {"de"});
  });
  EXPECT_EQ(check_feature_item(restricted_with_disabled_flag, "de", flags),
            FeatureCheck::flag_disabled);
  const auto restricted = item_with(
      [&](FeatureConditions& c) { *c.mutable_region() = region(RegionCondition::RESTRICT, {"de"}); });
  EXPECT_EQ(check_feature_item(restricted, "DE", flags), FeatureCheck::region_not_met);
  EXPECT_EQ(check_feature_item(restricted, "fr", flags), FeatureCheck::holds);
  // Touching mutable_region() makes an empty region present, so its default type is checked and
  // rejected; an item without conditions holds.
  const auto invalid = item_with([](FeatureConditions& c) { c.mutable_region(); });
  EXPECT_EQ(check_feature_item(invalid, "fr", flags), FeatureCheck::region_invalid_type);
}

TEST(LaunchableMasks, InstallAndRestartWithTheManualTrigger) {
  struct Case {
    int mask;
    bool on_install;
    bool on_restart;
  };
  const std::vector<Case> cases = {
      {Mask::DO_NOT_LAUNCH, false, false},
      {Mask::UNCONDITIONAL, true, true},
      {Mask::INSTALL_BIT, false, false},
      {Mask::UPDATE_BIT, false, false},
      {Mask::RESTART_BIT, false, false},
      {Mask::MANUAL_BIT, false, false},
      {Mask::AUTO_BIT, false, false},
      {Mask::ANY_INSTALL, true, false},
      {Mask::ANY_UPDATE, false, false},
      {Mask::ANY_RESTART, false, true},
      {Mask::ANY_INSTALL_UPDATE, true, false},
      {Mask::ANY_INSTALL_UPDATE_RESTART, true, true},
      {Mask::AUTO_UPDATE, false, false},
      {Mask::MANUAL_UPDATE, false, false},
      {Mask::MANUAL_INSTALL_UPDATE, true, false},
      {Mask::MANUAL_UPDATE_RESTART, false, true},
      {Mask::MANUAL_INSTALL_UPDATE_RESTART, true, true},
      {17, true, false},  // install and manual, without a name
  };
  // A mask needs both the action's bit and the trigger's bit. 17 is 1 + 16, so it passes for
  // install (0) with manual (0) but not for restart (2), and a lone INSTALL_BIT fails both.
  for (const Case& c : cases) {
    EXPECT_EQ(launchable_mask_passes(c.mask, 0, 0), c.on_install) << c.mask;
    EXPECT_EQ(launchable_mask_passes(c.mask, 2, 0), c.on_restart) << c.mask;
  }
  EXPECT_TRUE(launchable_mask_passes(Mask::AUTO_UPDATE, 1, 1));
  EXPECT_FALSE(launchable_mask_passes(Mask::ANY_INSTALL_UPDATE_RESTART, 9, 0));  // needs all bits
  // UNCONDITIONAL passes even for action 9 and trigger 5.
  EXPECT_TRUE(launchable_mask_passes(Mask::UNCONDITIONAL, 9, 5));
}

}  // namespace
}  // namespace qorv::protocol
