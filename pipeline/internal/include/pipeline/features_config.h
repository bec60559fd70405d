#pragma once
// The feature configuration of a build: the file "features.json" of its depot "features_config"
// lists conditions (region, feature flag, platform) and the depots that exist only where they
// hold. These are the pipeline's pieces of that processing that need no pipeline state: reading
// the file, judging conditions, removing a depot that does not fit, and spreading the lock of
// undisclosed depots. The pipeline calls them with its writer lock held; the condition checks use
// nothing but their arguments and may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "filesystem/path.h"

namespace qorv::pipeline {

class cache_manager;
class pipeline_storage;

// A features.json larger than this is refused: it is read whole into memory.
inline constexpr std::uintmax_t MAX_FEATURES_CONFIG_BYTES = 16 * 1024 * 1024;

// Reads `file` as the JSON form of FeatureConfig (fields it does not define are ignored). False,
// with `config` left empty and `error` set, when the file is missing, empty, too large or not a
// FeatureConfig: a configuration that was only half read must never be applied.
bool read_features_config(const qorv::filesystem::path& file, qorv::protocol::updates::FeatureConfig& config,
                          std::string& error);

// A region the conditions can judge: two ASCII letters. An empty region (the platform did not
// know the user's country) or another code is unknown.
bool is_known_region(const std::string& region);

// ALLOW holds when the region (case ignored, exact) is listed, RESTRICT when it is not. A condition
// of type INVALID or another type never holds (logged as an error), and neither does any condition
// for an unknown region: a restriction that cannot be judged keeps the depot away.
bool region_condition_valid(const std::string& region, const qorv::protocol::updates::RegionCondition& condition);

// The conditions of one item in order: the feature flag (looked up in `flags`, else the
// condition's default), the platform (any or win), the region. Each failure is logged.
bool feature_conditions_valid(const qorv::protocol::updates::FeatureConfig::Item& item, const std::string& region,
                              const std::map<std::string, bool>& flags);

// Takes a depot that does not fit the conditions of item `item_name` out of the depository of
// `usage`: its name from every dependency list, its cache entry (`cache` may be null), its unpacked
// folder and its record. Never throws for the folder; its removal errors are logged.
void remove_unfit_depot(pipeline_storage& storage, cache_manager* cache, qorv::protocol::updates::Depot::Usage usage,
                        const qorv::protocol::updates::Depot& depot, const std::string& item_name);

// Locks every depot named "undisclosed" and then, until a pass locks nothing, every ABSENT depot
// that depends on a locked one. `state_of` answers a depot's stored state (throwing
// pipeline_file_storage_exception for an unknown name), `lock` moves a depot from the given state to LOCKED.
void lock_undisclosed(const std::vector<qorv::protocol::updates::Depot>& depots,
                      const std::function<qorv::protocol::updates::Depot::State(const std::string&)>& state_of,
                      const std::function<void(const std::string& name, qorv::protocol::updates::Depot::State from)>&
                          lock);

}  // namespace qorv::pipeline
