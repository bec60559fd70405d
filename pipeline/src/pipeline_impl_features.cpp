// The feature configuration of a new build (its depot "features_config" decides which depots the
// build keeps here), the locked undisclosed depots, the refresh of missing keys at start, and the
// maintenance operations purge, set_channel and notify_protection_keys_used.
// Every operation here runs under the pipeline's writer lock unless it says otherwise.
#include <chrono>

#include "pipeline/download/update_groups.h"
#include "pipeline/features_config.h"
#include "pipeline/keymaster.h"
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

// ---- keys missing at start ----

void pipeline_impl::_verify_keys_json_exists() {
  const std::string current = storage->get_build_id(Depot::CURRENT);
  if (current.empty() || keys_refresh_scheduled || !storage->are_keys_json_missing()) return;
  std::vector<access_group_def> groups;
  if (auto build_group = storage->get_build_group(current); !build_group.empty()) groups.push_back({build_group, current});
  for (const auto& uuid : keys->get_access_groups()) groups.push_back({uuid, current});
  // The download and its wait may take seconds and call back into the pipeline: not under the lock.
  keys_refresh_scheduled = _post_background(0, [groups, current](const std::shared_ptr<pipeline_impl>& self,
                                                                 bool cancelled) {
    if (!self) return;
    if (cancelled) {
      QORV_LOG_INFO("Refresh of missing keys for build %s was cancelled", current.c_str());
      WriterLockGuard guard(*self);
      self->keys_refresh_scheduled = false;
      return;
    }
    self->_refresh_missing_keys(groups, current);
  });
  if (!keys_refresh_scheduled) QORV_LOG_WARN("No background queue: missing keys are fetched at the next check");
}

void pipeline_impl::_refresh_missing_keys(std::vector<access_group_def> groups, std::string build_id) {
  std::shared_ptr<keys_refresh_download_group> group;
  {
    WriterLockGuard guard(*this);
    if (!started) {
      keys_refresh_scheduled = false;
      return;
    }
    if (!keys_refresh_group) keys_refresh_group = std::make_shared<keys_refresh_download_group>(downloader, _relay(), keys);
    group = keys_refresh_group;
    for (const auto& def : groups) group->add_group(def);
    // Every pass and attempt of a refresh ends within the overall deadline of a check: without it
    // a document dripping just above its floor held the refresh for its passes times attempts
    // times the document deadline (hours).
    if (!group->processing())
      group->set_end_by(std::chrono::steady_clock::now() +
                        std::chrono::seconds(configuration->downloads.check_deadline_seconds));
  }
  if (group->redownload_keys()) {
    if (group->wait_for_keys_processing())
      QORV_LOG_INFO("Finished downloading missing keys for build %s", build_id.c_str());
    else
      QORV_LOG_INFO("Failed to downloading missing keys for build %s", build_id.c_str());
  }
  WriterLockGuard guard(*this);
  keys_refresh_scheduled = false;
}

// ---- maintenance ----

void pipeline_impl::purge() {
  WriterLockGuard guard(*this);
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

void pipeline_impl::set_channel(const Channel& channel) {
  WriterLockGuard guard(*this);
  Channel copy = channel;
  if (copy.pipeline_host().empty()) copy.set_pipeline_host(storage->get_channel_configuration().pipeline_host());
  keys->set_additional_groups_uuids(std::vector<std::string>(copy.access_groups().begin(), copy.access_groups().end()));
  copy.clear_access_groups();
  storage->set_channel_configuration(copy);
}

void pipeline_impl::notify_protection_keys_used() {
  WriterLockGuard guard(*this);
  QORV_LOG_INFO("Received request to reset keys status...\n");
  if (keys && status.state() == Status::FEATURE_KEYS_AVAILABLE) _set_status(Status::NO_UPDATES, "");
  QORV_LOG_INFO("Keys status was reset.\n");
}

}  // namespace qorv::pipeline
