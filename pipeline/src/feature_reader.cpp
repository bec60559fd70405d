// The feature reader: a new build's feature configuration (its depot "features_config" decides
// which depots the build keeps here) and the locked undisclosed depots.
// Every operation here runs under the engine's writer lock unless it says otherwise.
#include "feature_reader.h"

#include "engine_state.h"
#include "pipeline/features_config.h"
#include "pipeline/pipeline_constants.h"
#include "pipeline/storage_error.h"
#include "utils/log.h"
#include "utils/string/format.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline {

using Depot = qorv::protocol::updates::Depot;

namespace {

const char* const kFeaturesDepot = pipeline_constants::features_config_depot;

}  // namespace

// Callers must tell two results apart: an empty configuration means there are no conditions and
// nothing is filtered, while no value means an error has already been set.
std::optional<feature_reader::FeatureConfig> feature_reader::config_of(Usage usage) {
  Depot depot;
  try {
    depot = shared_.storage->get_depot(shared_.storage->get_build_id(usage), kFeaturesDepot);
  } catch (const pipeline_file_storage_exception& e) {
    QORV_LOG_WARN("Exception %s - Depository does not support `%s` depot! It seems to be downgrade case...\n",
                  e.what(), kFeaturesDepot);
    return FeatureConfig();
  }
  // The file is read from the depot's local folder, so a depot in any state other than PRESENT is
  // refused before its path is used.
  if (depot.state() != Depot::PRESENT) {
    const std::string message = utils::string::format("Depository misses `%s` depot!", kFeaturesDepot);
    QORV_LOG_ERROR("%s", message.c_str());
    shared_.set_error(pipeline_constants::error_feature_config, message);
    return std::nullopt;
  }
  FeatureConfig config;
  std::string error;
  const auto file = qorv::filesystem::path(depot.local_folder()) / pipeline_constants::features_config_file;
  if (!read_features_config(file, config, error)) {
    // Half a configuration would let depots through that must stay away: nothing is applied.
    static const char* const kMessage = "An error occurred while parsing features config file!";
    QORV_LOG_ERROR("%s (%s)", kMessage, error.c_str());
    shared_.set_error(pipeline_constants::error_feature_config, kMessage);
    return std::nullopt;
  }
  return config;
}

// The depot list is taken before anything is removed, so the loops walk a fixed copy while
// remove_unfit_depot changes the storage. One failing item is enough to remove a depot, even when
// other items that name it hold.
bool feature_reader::filter_depository(Usage usage, cache_manager* cache) {
  const std::vector<Depot> depots = shared_.storage->get_depots(shared_.storage->get_build_id(usage));
  const std::optional<FeatureConfig> config = config_of(usage);
  if (!config) return false;
  for (const auto& item : config->configurations()) {
    // The region is that of the CURRENT build, whichever usage is being filtered.
    const std::string region = shared_.storage->get_region(Depot::CURRENT);
    if (conditions_valid(item, region)) continue;
    for (const auto& name : item.actions().conditional_depots()) {
      for (const auto& depot : depots) {
        // A conditional depot that the build does not list matches nothing here and is passed
        // over.
        if (depot.name() == name) remove_unfit_depot(*shared_.storage, cache, usage, depot, item.name());
      }
    }
  }
  return true;
}

bool feature_reader::conditions_valid(const FeatureItem& item, const std::string& region) const {
  // The flags come from the engine's configuration, which does not change after construction, so
  // this check reads no guarded state.
  return feature_conditions_valid(item, region, shared_.configuration->feature_flags);
}

bool feature_reader::region_valid(const std::string& region, const RegionCondition& condition) {
  return region_condition_valid(region, condition);
}

// The build id is read once, so each state lookup and each change refers to the same build. The
// state just read is passed on as the expected old state, which lets the depot road's
// compare-and-set notice a depot that is no longer in it.
void feature_reader::lock_undisclosed_depots(Usage usage, const set_depot_state_fn& set_depot_state) {
  const std::string build = shared_.storage->get_build_id(usage);
  lock_undisclosed(
      shared_.storage->get_depots(build), [&](const std::string& name) { return shared_.storage->get_depot_state(build, name); },
      [&](const std::string& name, DepotState from) { set_depot_state(build, name, from, Depot::LOCKED); });
}

}  // namespace qorv::pipeline
