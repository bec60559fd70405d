// Tests on condition records that the update pipeline and the installer library apply.
#include "protocol/conditions.h"

namespace qorv::protocol {
namespace {

// The length test comes first, so b[i] stays in range inside the loop. Only A to Z are folded,
// whatever the locale: "us" equals "US", while bytes outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

RegionCheck check_region_condition(const updates::RegionCondition& condition,
                                   std::string_view region) {
  if (condition.type() == updates::RegionCondition::INVALID) return RegionCheck::invalid_type;
  bool found = false;
  // An empty code list finds nothing, so ALLOW then holds for no region and RESTRICT for every
  // region.
  for (const std::string& code : condition.codes()) {
    if (equal_ignoring_ascii_case(code, region)) {
      found = true;
      break;
    }
  }
  switch (condition.type()) {
    case updates::RegionCondition::ALLOW:
      return found ? RegionCheck::holds : RegionCheck::does_not_hold;
    case updates::RegionCondition::RESTRICT:
      return found ? RegionCheck::does_not_hold : RegionCheck::holds;
    // An undeclared type number ends here, whether or not the region is listed.
    default:
      return RegionCheck::does_not_hold;
  }
}

// Flag, platform and region are tested in that order, and the first that fails decides the result.
FeatureCheck check_feature_item(const updates::FeatureConfig_Item& item, std::string_view region,
                                const FlagLookup& flags) {
  const updates::FeatureConditions& conditions = item.conditions();
  if (item.has_conditions() && conditions.has_flag_must_be_enabled()) {
    const updates::FeatureConditions_Flag& flag = conditions.flag_must_be_enabled();
    // An empty lookup, or one without a value for the flag, falls back to the default stored in
    // the condition.
    const std::optional<bool> value = flags ? flags(flag.flag()) : std::nullopt;
    if (!value.value_or(flag.default_())) return FeatureCheck::flag_disabled;
  }
  const int platform = conditions.platform_only();
  if (platform != updates::FeatureConditions::any && platform != updates::FeatureConditions::win) {
    return FeatureCheck::platform_not_met;
  }
  if (item.has_conditions() && conditions.has_region()) {
    switch (check_region_condition(conditions.region(), region)) {
      case RegionCheck::holds:
        break;
      case RegionCheck::does_not_hold:
        return FeatureCheck::region_not_met;
      case RegionCheck::invalid_type:
        return FeatureCheck::region_invalid_type;
    }
  }
  return FeatureCheck::holds;
}

// The low bits stand for the event, the bits from 4 up for the trigger plus one: install with
// trigger 0 needs 0x11, update with trigger 1 needs 0x22.
bool launchable_mask_passes(int32_t mask, int event, int trigger) {
  if (mask == installer::Installer_Launchable::UNCONDITIONAL) return true;
  // Stays in force for an undeclared event, which then needs all 31 low bits in the mask.
  uint32_t required = 0x7FFFFFFFu;
  switch (event) {
    case static_cast<int>(LaunchEvent::install):
      required = 1;
      break;
    case static_cast<int>(LaunchEvent::update):
      required = 2;
      break;
    case static_cast<int>(LaunchEvent::restart):
      required = 4;
      break;
    default:
      break;
  }
  // Unsigned arithmetic: a trigger number out of range must not overflow.
  required |= (static_cast<uint32_t>(trigger) + 1u) << 4;
  // Extra mask bits do not matter: 0x33 passes both 0x11 and 0x22.
  return (static_cast<uint32_t>(mask) & required) == required;
}

}  // namespace qorv::protocol
