#pragma once
// Helpers shared by the kit's sources.

#include <string>

#include <nlohmann/json.hpp>

#include "crash_reporting/sentry_kit.h"

namespace qorv::crash_reporting::kit {

// "2026-02-12T17:32:49.123Z".
std::string Timestamp();
// 32 lower-case hex digits of a new version-4 UUID, as the kit spells event ids.
std::string NewEventId();
const char* LevelText(int level);
nlohmann::ordered_json ToJson(sentry_value_t value);
std::string Dump(const nlohmann::ordered_json& json);

}  // namespace qorv::crash_reporting::kit
