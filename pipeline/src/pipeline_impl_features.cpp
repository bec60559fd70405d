// The feature configuration of a new build (its depot "features_config" decides which depots the
// build keeps here) and the locked undisclosed depots.
// Every operation here runs under the pipeline's writer lock unless it says otherwise.
#include "pipeline/features_config.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage_error.h"
#include "utils/log.h"
#include "utils/string/format.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline {

using utils::threading::WriterLockGuard;
using Status = qorv::protocol::updates::Status;
using Depot = qorv::protocol::updates::Depot;

namespace {

const char* const kFeaturesDepot = pipeline_constants::features_config_depot;

}  // namespace

// ---- feature configuration ----

void pipeline_impl::_process_feature_config_depot(Usage usage) {
  const std::string build = storage->get_build_id(usage);
  DepotState state = Depot::INVALID;
  try {
    state = storage->get_depot_state(build, kFeaturesDepot);
  } catch (const pipeline_file_storage_exception& e) {
    // A build without a feature configuration keeps all its depots.
    QORV_LOG_ERROR("Depot not found : Exception  %s ", e.what());
    _announce_update_available();
    return;
  }
  if (state == Depot::ABSENT) {
    _set_depot_state(build, kFeaturesDepot, Depot::ABSENT, Depot::REQUESTED);
    QORV_LOG_INFO("Scheduling processing of `%s` depot", kFeaturesDepot);
    // The rest follows in _on_depot_present once the depot is in place.
    _process_capsule_download(usage);
    return;
  }
  if (state == Depot::PRESENT) {
    if (_filter_depository_by_conditions(usage)) _announce_update_available();
    return;
  }
  const std::string message = utils::string::format("Invalid state %s for %s depot",
                                                    Depot::State_Name(state).c_str(), kFeaturesDepot);
  QORV_LOG_ERROR("%s", message.c_str());
  _set_error(pipeline_constants::error_feature_config, message);
}

void pipeline_impl::_on_depot_present(const std::string& name) {
  if (!utils::string::iequals(name, kFeaturesDepot)) return;
  // The installed build's depot of the same name may arrive too: only the next build's counts.
  bool next_has_it = false;
  try {
    const std::string next = storage->get_build_id(Depot::NEXT);
    next_has_it = !next.empty() && storage->get_depot_state(next, kFeaturesDepot) == Depot::PRESENT;
  } catch (const pipeline_file_storage_exception&) {
  }
  if (status.state() == Status::CHECKING_FOR_UPDATES) {
    if (!next_has_it) return;
    QORV_LOG_INFO("Features config depot is present now, announcing update availability...\n");
    if (_filter_depository_by_conditions(Depot::NEXT)) _announce_update_available();
    return;
  }
  QORV_LOG_WARN("Features config depot is present now, but updater state is not '%s'. Current state is '%s'\n",
                Status::State_Name(Status::CHECKING_FOR_UPDATES).c_str(),
                Status::State_Name(status.state()).c_str());
  // A build whose download resumed after a restart never went through the check that filters it;
  // its depots that do not fit here must still go before they are downloaded.
  if (next_has_it) _filter_depository_by_conditions(Depot::NEXT);
}

std::optional<pipeline_impl::FeatureConfig> pipeline_impl::_get_features_config(Usage usage) {
  Depot depot;
  try {
    depot = storage->get_depot(storage->get_build_id(usage), kFeaturesDepot);
  } catch (const pipeline_file_storage_exception& e) {
    QORV_LOG_WARN("Exception %s - Depository does not support `%s` depot! It seems to be downgrade case...\n",
                  e.what(), kFeaturesDepot);
    return FeatureConfig();
  }
  if (depot.state() != Depot::PRESENT) {
    const std::string message = utils::string::format("Depository misses `%s` depot!", kFeaturesDepot);
    QORV_LOG_ERROR("%s", message.c_str());
    _set_error(pipeline_constants::error_feature_config, message);
    return std::nullopt;
  }
  FeatureConfig config;
  std::string error;
  const auto file = qorv::filesystem::path(depot.local_folder()) / pipeline_constants::features_config_file;
  if (!read_features_config(file, config, error)) {
    // Half a configuration would let depots through that must stay away: nothing is applied.
    static const char* const kMessage = "An error occurred while parsing features config file!";
    QORV_LOG_ERROR("%s (%s)", kMessage, error.c_str());
    _set_error(pipeline_constants::error_feature_config, kMessage);
    return std::nullopt;
  }
  return config;
}

bool pipeline_impl::_filter_depository_by_conditions(Usage usage) {
  const std::vector<Depot> depots = storage->get_depots(storage->get_build_id(usage));
  const std::optional<FeatureConfig> config = _get_features_config(usage);
  if (!config) return false;
  for (const auto& item : config->configurations()) {
    const std::string region = storage->get_region(Depot::CURRENT);
    if (_check_conditions_valid(item, region)) continue;
    for (const auto& name : item.actions().conditional_depots()) {
      for (const auto& depot : depots) {
        if (depot.name() == name) remove_unfit_depot(*storage, cache.get(), usage, depot, item.name());
      }
    }
  }
  return true;
}

bool pipeline_impl::_check_conditions_valid(const FeatureItem& item, const std::string& region) {
  return feature_conditions_valid(item, region, configuration->feature_flags);
}

bool pipeline_impl::check_region_valid(const std::string& region, const RegionCondition& condition) {
  return region_condition_valid(region, condition);
}

void pipeline_impl::_lock_undisclosed_depots(Usage usage) {
  const std::string build = storage->get_build_id(usage);
  lock_undisclosed(
      storage->get_depots(build), [&](const std::string& name) { return storage->get_depot_state(build, name); },
      [&](const std::string& name, DepotState from) { _set_depot_state(build, name, from, Depot::LOCKED); });
}

}  // namespace qorv::pipeline
