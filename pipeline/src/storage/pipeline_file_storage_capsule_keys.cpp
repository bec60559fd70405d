// The key each unpacked depot's capsule named, kept beside the key store in capsule_keys.json:
// {"<build id>": {"<depot name>": "<key name>"}}, for the installed and the prepared build only.

#include <nlohmann/json.hpp>

#include "pipeline/storage/pipeline_file_storage.h"
#include "storage/state_file.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

// Keeps two small side records next to the depositories: the key named for each depot of a build,
// and the set of keys still unproven. prepare() loads both, queries answer copies under the reader
// lock, and a change is built as a copy, written, and taken into memory only after the write
// succeeded. The load and save helpers take no lock and rely on the caller's writer lock. Key
// names are checked with is_key_name on their way in, from callers and from the files alike.
constexpr const char* kCapsuleKeysFile = "capsule_keys.json";
// ["<key name>", ...]: keys taken while the store lacked them, not yet tried on a signed capsule.
constexpr const char* kUnprovenKeysFile = "unproven_keys.json";

}  // namespace

// Looks up with find, since operator[] would insert a missing build while only the reader lock is
// held. An unknown build or depot gives an empty string.
std::string pipeline_file_storage::get_capsule_key(const std::string& build_id, const std::string& depot_name) {
  ReaderLockGuard guard(lock);
  const auto build = capsule_keys.find(build_id);
  if (build == capsule_keys.end()) return {};
  const auto depot = build->second.find(depot_name);
  return depot == build->second.end() ? std::string() : depot->second;
}

// The build must already be the current or the next depository: for another one _save_capsule_keys
// drops the entry again before writing.
bool pipeline_file_storage::set_capsule_key(const std::string& build_id, const std::string& depot_name,
                                            const std::string& key_name) {
  if (build_id.empty() || depot_name.empty() || !is_key_name(key_name)) return false;
  WriterLockGuard guard(lock);
  capsule_key_map changed = capsule_keys;
  changed[build_id][depot_name] = key_name;
  if (!_save_capsule_keys(changed)) return false;
  capsule_keys = std::move(changed);
  return true;
}

// Prunes the caller's map in place, so what the caller then keeps equals what was written. With A
// installed, B prepared and entries for A, B and C, those of C go.
bool pipeline_file_storage::_save_capsule_keys(capsule_key_map& kept) const {
  for (auto build = kept.begin(); build != kept.end();) {
    const bool held = build->first == current_depository.build_id() || build->first == next_depository.build_id();
    build = held ? std::next(build) : kept.erase(build);
  }
  const auto text = state_file::dump(nlohmann::json(kept), "the capsules' keys");
  if (!text || !state_file::write(data_folder, _path(kCapsuleKeysFile), *text)) {
    QORV_LOG_ERROR("Failed to store the capsules' keys to '%s'!\n", _path(kCapsuleKeysFile).c_str());
    return false;
  }
  return true;
}

// Stored keys come first and those found in the builds' records only fill gaps. They are moved now
// because the records' next save no longer writes them.
void pipeline_file_storage::_load_capsule_keys(const capsule_key_map& found_in_records) {
  capsule_keys.clear();
  const std::string path = _path(kCapsuleKeysFile);
  if (const auto text = state_file::read(data_folder, path)) {
    const auto stored = nlohmann::json::parse(*text, nullptr, false);
    // Only names a key may have: a name here keeps its key in the store through the store's bound.
    if (stored.is_object()) {
      for (const auto& [build_id, depots] : stored.items()) {
        if (!depots.is_object()) continue;
        for (const auto& [depot, key] : depots.items())
          if (key.is_string() && is_key_name(key.get<std::string>())) capsule_keys[build_id][depot] = key.get<std::string>();
      }
    } else if (!text->empty()) {
      QORV_LOG_WARN("'%s' holds no capsules' keys: their keys are kept by the files that name them only\n",
                    path.c_str());
    }
  }
  bool added = false;
  for (const auto& [build_id, depots] : found_in_records) {
    // emplace leaves an existing entry alone, so the stored key wins. It stands before "|| added"
    // so that it still runs once added is true.
    for (const auto& [depot, key] : depots) added = capsule_keys[build_id].emplace(depot, key).second || added;
  }
  if (added) {
    QORV_LOG_INFO("The capsules' keys that the builds' records held move to '%s'\n", path.c_str());
    // A failed save is only logged; the keys stay usable in memory.
    _save_capsule_keys(capsule_keys);
  }
}

std::set<std::string> pipeline_file_storage::get_unproven_keys() {
  ReaderLockGuard guard(lock);
  return unproven_keys;
}

// Names that are no key names are skipped without failing the call.
bool pipeline_file_storage::add_unproven_keys(const std::set<std::string>& names) {
  WriterLockGuard guard(lock);
  std::set<std::string> changed = unproven_keys;
  for (const auto& name : names)
    if (is_key_name(name)) changed.insert(name);
  return _save_unproven_keys(std::move(changed));
}

bool pipeline_file_storage::remove_unproven_keys(const std::set<std::string>& names) {
  WriterLockGuard guard(lock);
  std::set<std::string> changed = unproven_keys;
  for (const auto& name : names) changed.erase(name);
  return _save_unproven_keys(std::move(changed));
}

// An unchanged set counts as saved without touching the file, so adding a known name or removing
// an unknown one costs no write.
bool pipeline_file_storage::_save_unproven_keys(std::set<std::string> names) {
  if (names == unproven_keys) return true;
  const auto text = state_file::dump(nlohmann::json(names), "the unproven keys");
  if (!text || !state_file::write(data_folder, _path(kUnprovenKeysFile), *text)) {
    QORV_LOG_ERROR("Failed to store the unproven keys to '%s'!\n", _path(kUnprovenKeysFile).c_str());
    return false;
  }
  unproven_keys = std::move(names);
  return true;
}

// A missing file, or one without an array, leaves the set empty. In an array, a bad entry is
// skipped alone.
void pipeline_file_storage::_load_unproven_keys() {
  unproven_keys.clear();
  const std::string path = _path(kUnprovenKeysFile);
  const auto text = state_file::read(data_folder, path);
  if (!text) return;
  const auto stored = nlohmann::json::parse(*text, nullptr, false);
  if (!stored.is_array()) {
    if (!text->empty()) QORV_LOG_WARN("'%s' holds no key names: no key is taken as unproven\n", path.c_str());
    return;
  }
  for (const auto& name : stored)
    if (name.is_string() && is_key_name(name.get<std::string>())) unproven_keys.insert(name.get<std::string>());
}

}  // namespace qorv::pipeline
