// Small functions over the storage's depot records.
#include "pipeline/storage/pipeline_storage_tools.h"

#include <exception>
#include <stdexcept>

#include "pipeline/storage_error.h"
#include "utils/log.h"

namespace qorv::pipeline::storage_tools {

using qorv::protocol::updates::Depot;

std::vector<int32_t> version_to_integers(const std::string& version) {
  if (version.empty()) {
    QORV_LOG_WARN("An empty version string has been provided");
    return {};
  }
  std::vector<int32_t> numbers;
  try {
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = version.find('.', start);
      numbers.push_back(std::stoi(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start)));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("An exception has been occurred while parsing version string \"%s\": %s", version.c_str(),
                   e.what());
    return {};
  }
  return numbers;
}

void fillRequiredDepots(pipeline_read_only_storage& storage, const std::string& build_id, depot_map& depots) {
  for (auto& depot : storage.get_depots(build_id)) {
    if (depot.required()) depots.emplace(depot.name(), std::move(depot));
  }
}

void fillDepots(pipeline_read_only_storage& storage, const std::string& build_id, const std::vector<Depot>& wanted,
                depot_map& depots) {
  for (const auto& depot : wanted) {
    try {
      depots.emplace(depot.name(), storage.get_depot(build_id, depot.name()));
    } catch (const pipeline_file_storage_exception& e) {
      QORV_LOG_INFO("Depot %s does not exist in build %s: %s", depot.name().c_str(), build_id.c_str(), e.what());
    }
  }
}

void fillDependencies(pipeline_read_only_storage& storage, const std::string& build_id, depot_map& depots) {
  std::vector<std::string> frontier;
  for (const auto& entry : depots) frontier.push_back(entry.first);
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (const auto& name : frontier) {
      // Copied: inserting below may rehash the map.
      const auto depends_on = depots.at(name).depends_on();
      for (const auto& dependency : depends_on) {
        if (depots.count(dependency) != 0) continue;
        depots.emplace(dependency, storage.get_depot(build_id, dependency));
        next.push_back(dependency);
      }
    }
    frontier.swap(next);
  }
}

bool allDepotsInState(const depot_map& depots, Depot::State state) {
  for (const auto& entry : depots) {
    if (entry.second.state() != state) return false;
  }
  return true;
}

}  // namespace qorv::pipeline::storage_tools
