// The refresh of missing keys: posted at a start or for a depot whose key the store lacks, run on
// the background queue. Every operation here runs under the engine's writer lock unless it says
// otherwise.
#include "key_refresh.h"

#include <chrono>
#include <utility>

#include "background_queue.h"
#include "engine_relay.h"
#include "engine_state.h"
#include "pipeline/check/update_groups.h"
#include "pipeline/keymaster/keymaster.h"
#include "road_step.h"
#include "utils/log.h"

namespace qorv::pipeline {

using Depot = qorv::protocol::updates::Depot;

key_refresh::key_refresh(engine_state& shared, background_queue& jobs, std::shared_ptr<keymaster> keys,
                         std::shared_ptr<qorv::downloader::Downloader> downloader, std::function<void()> on_ended)
    : shared_(shared),
      jobs_(jobs),
      keys_(std::move(keys)),
      downloader_(std::move(downloader)),
      on_ended_(std::move(on_ended)) {}

key_refresh::~key_refresh() = default;

void key_refresh::_stop() {
  running_ = false;
  if (keys_refresh_group_) keys_refresh_group_->cancel();
  if (refresh_relay_) refresh_relay_->retire();
  refresh_relay_.reset();
  keys_refresh_group_.reset();
}

void key_refresh::_verify_keys_json_exists() {
  const std::string current = shared_.storage->get_build_id(Depot::CURRENT);
  if (current.empty() || keys_refresh_scheduled_ || !shared_.storage->are_keys_json_missing()) return;
  std::vector<access_group_def> groups;
  if (auto build_group = shared_.storage->get_build_group(current); !build_group.empty()) groups.push_back({build_group, current});
  for (const auto& uuid : keys_->get_access_groups()) groups.push_back({uuid, current});
  if (!_post_key_refresh(std::move(groups), current))
    QORV_LOG_WARN("No background queue: missing keys are fetched at the next check");
}

bool key_refresh::_refresh_build_keys(const std::string& build_id) {
  if (keys_refresh_scheduled_) return true;
  const std::string group = shared_.storage->get_build_group(build_id);
  if (group.empty()) return false;
  return _post_key_refresh({{group, build_id}}, build_id);
}

bool key_refresh::_post_key_refresh(std::vector<access_group_def> groups, const std::string& build_id) {
  // The download and its wait may take seconds and call back into the pipeline: not under the lock.
  keys_refresh_scheduled_ = jobs_.post(0, [this, groups = std::move(groups), build_id](bool cancelled) {
    if (cancelled) {
      QORV_LOG_INFO("Refresh of missing keys for build %s was cancelled", build_id.c_str());
      refresh_cancelled();
      return;
    }
    refresh_missing_keys(groups, build_id);
  });
  return keys_refresh_scheduled_;
}

void key_refresh::refresh_cancelled() {
  road_step step(shared_);
  _refresh_ended();
}

void key_refresh::_refresh_ended() {
  keys_refresh_scheduled_ = false;
  // A depot that waited for the refresh is unpacked again (or fails for want of its key) now.
  if (on_ended_) on_ended_();
}

void key_refresh::refresh_missing_keys(std::vector<access_group_def> groups, std::string build_id) {
  std::shared_ptr<keys_refresh_download_group> group;
  {
    road_step step(shared_);
    if (!running_) {
      _refresh_ended();
      return;
    }
    if (!keys_refresh_group_) {
      // Made with the group, as the group goes with it at a stop.
      refresh_relay_ = std::make_shared<engine_relay<download_sink>>(shared_.share());
      keys_refresh_group_ = std::make_shared<keys_refresh_download_group>(downloader_, refresh_relay_, keys_);
    }
    group = keys_refresh_group_;
    for (const auto& def : groups) group->add_group(def);
    // Every pass and attempt of a refresh ends within the overall deadline of a check: without it
    // a document dripping just above its floor held the refresh for its passes times attempts
    // times the document deadline (hours).
    if (!group->processing())
      group->set_end_by(std::chrono::steady_clock::now() +
                        std::chrono::seconds(shared_.configuration->downloads.check_deadline_seconds));
  }
  if (group->redownload_keys()) {
    if (group->wait_for_keys_processing())
      QORV_LOG_INFO("Finished downloading missing keys for build %s", build_id.c_str());
    else
      QORV_LOG_INFO("Failed to downloading missing keys for build %s", build_id.c_str());
  }
  road_step step(shared_);
  _refresh_ended();
}

}  // namespace qorv::pipeline
