#pragma once
// Tests on condition records that both the update pipeline and the installer library apply:
// region conditions, the conditions of a feature-configuration item, and a launchable's
// conditional mask. Pure functions; the callers log and act on the answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common_protocol/installer.pb.h"
#include "common_protocol/updates.pb.h"

namespace qorv::protocol {

enum class RegionCheck {
  holds,
  does_not_hold,
  invalid_type,  // type INVALID: never holds, and callers report it as an error
};

// ALLOW holds when the region equals one of the codes, RESTRICT when it equals none; codes and
// region are compared with ASCII letters lower-cased. Any other type never holds.
RegionCheck check_region_condition(const updates::RegionCondition& condition,
                                   std::string_view region);

enum class FeatureCheck {
  holds,
  flag_disabled,        // the required flag is off (or absent with a false default)
  platform_not_met,     // platform_only is neither `any` nor `win`
  region_not_met,       // the region condition does not hold
  region_invalid_type,  // the region condition has type INVALID
};

// Looks a flag up in the pipeline configuration's snapshot; nullopt when it holds no such flag.
using FlagLookup = std::function<std::optional<bool>(const std::string& name)>;

// The conditions of one feature-configuration item; the first failing step decides. An item
// without conditions always holds.
FeatureCheck check_feature_item(const updates::FeatureConfig_Item& item, std::string_view region,
                                const FlagLookup& flags);

enum class LaunchEvent : int { install = 0, update = 1, restart = 2 };
enum class LaunchTrigger : int { manual = 0, automatic = 1 };

// Whether a launchable with `mask` is launched for the event and trigger: UNCONDITIONAL always;
// any other mask must contain the event's bit (1, 2, 4; 0x7FFFFFFF for another event) and the
// trigger's bit ((trigger + 1) << 4).
bool launchable_mask_passes(int32_t mask, int event, int trigger);

}  // namespace qorv::protocol
