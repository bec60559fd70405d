// The changing half of the update pipeline's state store, over the query half.
#include "pipeline/pipeline_storage.h"

#include <algorithm>

#include "utils/log.h"

namespace qorv::pipeline {

using qorv::protocol::updates::Depot;

bool is_channel_name(const std::string& name) {
  if (name.empty() || name.size() > channel_name_max_bytes) return false;
  // Checked by hand: a regular expression engine recurses once per character.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

void pipeline_storage::fixup_depository_depot_states(Depository& depository) const {
  for (auto& depot : *depository.mutable_depots()) {
    switch (depot.state()) {
      case Depot::INVALID:
        QORV_LOG_ERROR("Depot state is INVALID!!!");
        depot.set_state(Depot::ABSENT);
        break;
      case Depot::ABSENT:
      case Depot::PRESENT:
        break;
      case Depot::REQUESTED:
      case Depot::DOWNLOADING:
      case Depot::DOWNLOADED:
      case Depot::VERIFYING:
      case Depot::VERIFIED:
        // The work of these states did not survive the restart: ask for the depot again.
        depot.set_state(Depot::REQUESTED);
        break;
      default:
        QORV_LOG_ERROR("Unknown depot state!!!!");
        break;
    }
  }
}

pipeline_storage::Channel pipeline_storage::get_valid_channel(const Channel& channel) const {
  Channel valid = channel;
  if (valid.name().empty()) {
    QORV_LOG_WARN("Empty update channel name provided.\nProceeding with default name.");
    valid.set_name(configuration->channel_name);
  }
  if (!valid.pipeline_host().empty()) {
    const auto& hosts = configuration->pipeline_hosts;
    if (std::find(hosts.begin(), hosts.end(), valid.pipeline_host()) != hosts.end()) return valid;
    QORV_LOG_WARN("Invalid provided update server hostname: %s\nProceeding with default server.",
                  valid.pipeline_host().c_str());
    valid.set_pipeline_host(configuration->pipeline_host);
  } else {
    QORV_LOG_WARN("Empty update server hostname provided.\nProceeding with default server.");
    valid.set_pipeline_host(configuration->pipeline_host);
  }
  return valid;
}

}  // namespace qorv::pipeline
