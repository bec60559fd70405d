#pragma once
// The engine's feature reader: a build's feature configuration (the file of its depot
// "features_config"), which depots of the build stay here, and the undisclosed depots it locks.
// It holds nothing of its own: it reads the storage and the configuration of the shared state,
// under the engine's writer lock (held by the caller), and reports its errors there (800).

#include <functional>
#include <optional>
#include <string>

#include "common_protocol/updates.pb.h"

namespace qorv::pipeline {

class engine_state;
class cache_manager;

class feature_reader {
 public:
  using Usage = qorv::protocol::updates::Depot_Usage;
  using DepotState = qorv::protocol::updates::Depot_State;
  using FeatureConfig = qorv::protocol::updates::FeatureConfig;
  using FeatureItem = qorv::protocol::updates::FeatureConfig_Item;
  using RegionCondition = qorv::protocol::updates::RegionCondition;
  // The depot road's compare-and-set of a depot's state (build id, depot name, from, to).
  using set_depot_state_fn =
      std::function<bool(const std::string& build, const std::string& name, DepotState from, DepotState to)>;

  explicit feature_reader(engine_state& shared) : shared_(shared) {}

  // Nothing (after an error 800) when the build's configuration cannot be had: its depot is not
  // PRESENT or its file does not read. A build without the depot has an empty configuration.
  std::optional<FeatureConfig> config_of(Usage usage);
  // Removes the build's depots whose conditions do not hold here (and their cache entries). False
  // when the configuration could not be had: the build must then not be announced.
  bool filter_depository(Usage usage, cache_manager* cache);
  bool conditions_valid(const FeatureItem& item, const std::string& region) const;
  void lock_undisclosed_depots(Usage usage, const set_depot_state_fn& set_depot_state);
  // No engine state: any thread.
  static bool region_valid(const std::string& region, const RegionCondition& condition);

 private:
  engine_state& shared_;  // the engine's, which owns this part
};

}  // namespace qorv::pipeline
