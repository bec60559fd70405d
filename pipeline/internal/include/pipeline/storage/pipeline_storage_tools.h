#pragma once
// Small functions over the storage's depot records: a version text as numbers, and the depots of
// one build gathered into a map to test whether they have all reached a state. Stateless; the
// storage calls they make take its lock.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "pipeline/pipeline_read_only_storage.h"

namespace qorv::pipeline::storage_tools {

// Depot name -> depot; a name is inserted once and never replaced.
using depot_map = std::unordered_map<std::string, qorv::protocol::updates::Depot>;

// "1.2.3" -> {1, 2, 3}; each piece as std::stoi reads it ("10.0.1a" -> {10, 0, 1}). An empty text,
// a piece without digits or out of range gives an empty list (and a log line).
std::vector<int32_t> version_to_integers(const std::string& version);

// Every depot of the build whose `required` flag is set.
void fillRequiredDepots(pipeline_read_only_storage& storage, const std::string& build_id, depot_map& depots);
// The build's own record of each depot named in `wanted`; a name the build lacks is logged and skipped.
void fillDepots(pipeline_read_only_storage& storage, const std::string& build_id,
                const std::vector<qorv::protocol::updates::Depot>& wanted, depot_map& depots);
// Adds, from the build, every depot that a depot of the map depends on, transitively (cycles end).
// An unknown dependency throws the storage's pipeline_file_storage_exception.
void fillDependencies(pipeline_read_only_storage& storage, const std::string& build_id, depot_map& depots);
// True when every depot of the map is in `state` (and for an empty map).
bool allDepotsInState(const depot_map& depots, qorv::protocol::updates::Depot::State state);

}  // namespace qorv::pipeline::storage_tools
