// TEMPORARY: minimal forms of the feature-configuration and maintenance operations, so that the
// pipeline links and its core can be tested. This whole file is replaced by their real forms
// (conditions, filtering, locked depots, key refresh).
#include "pipeline/pipeline_impl.h"

#include "pipeline/keymaster.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::pipeline {

namespace {
using DepotState = qorv::protocol::updates::Depot_State;
using Depot = qorv::protocol::updates::Depot;
using Status = qorv::protocol::updates::Status;
}  // namespace

// TEMPORARY: no filtering; a build is announced as it comes, once its feature depot is in place.
void pipeline_impl::_process_feature_config_depot(Usage usage) {
  const std::string build = storage->get_build_id(usage);
  DepotState state;
  try {
    state = storage->get_depot_state(build, pipeline_constants::features_config_depot);
  } catch (const std::out_of_range&) {
    _announce_update_available();
    return;
  }
  if (state == Depot::ABSENT) {
    _set_depot_state(build, pipeline_constants::features_config_depot, Depot::ABSENT, Depot::REQUESTED);
    _process_capsule_download(usage);
  } else if (state == Depot::PRESENT) {
    _announce_update_available();
  } else {
    _set_error(pipeline_constants::error_feature_config, "Invalid state for features_config depot");
  }
}

// TEMPORARY
void pipeline_impl::_on_depot_present(const std::string& name) {
  if (!utils::string::iequals(name, pipeline_constants::features_config_depot)) return;
  if (status.state() == Status::CHECKING_FOR_UPDATES) _announce_update_available();
}

// TEMPORARY
pipeline_impl::FeatureConfig pipeline_impl::_get_features_config(Usage) { return {}; }

// TEMPORARY
void pipeline_impl::_filter_depository_by_conditions(Usage) {}

// TEMPORARY
bool pipeline_impl::_check_conditions_valid(const FeatureItem&, const std::string&) { return true; }

// TEMPORARY
void pipeline_impl::_lock_undisclosed_depots(Usage) {}

// TEMPORARY: keys are never refreshed at start.
void pipeline_impl::_verify_keys_json_exists() {}

// TEMPORARY
void pipeline_impl::_refresh_missing_keys(std::vector<access_group_def>, std::string) {}

// TEMPORARY
bool pipeline_impl::check_region_valid(const std::string& region, const RegionCondition& condition) {
  const std::string lower = utils::string::to_lower(region);
  bool found = false;
  for (const auto& code : condition.codes())
    if (utils::string::to_lower(code) == lower) found = true;
  if (condition.type() == qorv::protocol::updates::RegionCondition::ALLOW) return found;
  if (condition.type() == qorv::protocol::updates::RegionCondition::RESTRICT) return !found;
  return false;
}

// TEMPORARY: NEXT forgotten, the configuration's channel, default periodic settings, then a restart.
void pipeline_impl::purge() {
  utils::threading::WriterLockGuard guard(*this);
  QORV_LOG_INFO("pipeline_impl : purge");
  storage->clear_depository(Depot::NEXT);
  Channel channel;
  channel.set_name(configuration->channel_name);
  channel.set_password(configuration->channel_password);
  channel.set_pipeline_host(configuration->pipeline_host);
  storage->set_channel_configuration(channel);
  if (keys) keys->set_additional_groups_uuids({});
  if (update_enabled) periodic_timer.reset();
  _stop();
  _initialize_storage();
  _start();
}

// TEMPORARY
void pipeline_impl::set_channel(const Channel& channel) {
  utils::threading::WriterLockGuard guard(*this);
  Channel copy = channel;
  if (copy.pipeline_host().empty()) copy.set_pipeline_host(storage->get_channel_configuration().pipeline_host());
  if (keys)
    keys->set_additional_groups_uuids(
        std::vector<std::string>(copy.access_groups().begin(), copy.access_groups().end()));
  copy.clear_access_groups();
  storage->set_channel_configuration(copy);
}

// TEMPORARY
void pipeline_impl::notify_protection_keys_used() {
  utils::threading::WriterLockGuard guard(*this);
  if (keys && status.state() == Status::FEATURE_KEYS_AVAILABLE) _set_status(Status::NO_UPDATES, "");
}

}  // namespace qorv::pipeline
