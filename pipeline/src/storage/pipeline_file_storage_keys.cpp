#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pipeline/pipeline_file_storage.h"
#include "pipeline/storage_error.h"
#include "state_file.h"
#include "util/protobuf_utils.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {
constexpr const char* kKeysFile = "keys.json";
}  // namespace

void pipeline_file_storage::_add_keys(key_map& into, const AccessGroup& group) const {
  QORV_LOG_DEBUG("Starting to add/update keys in the storage.");
  for (const auto& key : group.keys()) {
    const auto stored = into.find(key.name());
    if (stored != into.end()) {
      // Key documents carry no signature. The one version capsules open with is what a stored or
      // installed build needs: no other version takes its place, and it takes the place of any
      // other whatever the stamps, so that a forged version never outlives the honest one.
      const bool opens = key.version() == capsule_key_version;
      const bool stored_opens = stored->second.version() == capsule_key_version;
      if (stored_opens && !opens) {
        QORV_LOG_WARN("Key '%s' version %u is kept over version %u, which opens no capsule.", key.name().c_str(),
                      stored->second.version(), key.version());
        continue;
      }
      if (opens == stored_opens) {
        if (key.last_modified() < stored->second.last_modified()) continue;
        // A key once known keeps its bytes under its name and version, whatever stamp another
        // document gives it.
        if (key.version() == stored->second.version() && key.key() != stored->second.key()) {
          QORV_LOG_WARN("Key '%s' version %u is known with other bytes; kept.", key.name().c_str(), key.version());
          continue;
        }
      }
    }
    QORV_LOG_DEBUG("Adding new key '%s'.", key.name().c_str());
    into[key.name()] = key;
  }
  QORV_LOG_DEBUG("Finished adding/updating keys.");
}

void pipeline_file_storage::_load_keys() {
  QORV_LOG_DEBUG("Starting to load keys from file.");
  const std::string path = _path(kKeysFile);
  AccessGroup group;
  const std::string text = state_file::read(path).value_or(std::string());
  if (!text.empty() && qorv::util::protobuf::proto_from_json_string(text, group, true, false)) {
    QORV_LOG_DEBUG("Successfully loaded keys from file: %s", path.c_str());
    _add_keys(keys, group);
  } else {
    QORV_LOG_ERROR("Failed to load keys from file: %s", path.c_str());
  }
}

bool pipeline_file_storage::_save_keys(const key_map& from) const {
  QORV_LOG_DEBUG("Starting to save keys.");
  const std::string path = _path(kKeysFile);
  // By name, so that the same keys always give the same file.
  std::vector<const Key*> ordered;
  ordered.reserve(from.size());
  for (const auto& entry : from) ordered.push_back(&entry.second);
  std::sort(ordered.begin(), ordered.end(), [](const Key* a, const Key* b) { return a->name() < b->name(); });
  AccessGroup group;
  for (const Key* key : ordered) *group.add_keys() = *key;
  const auto text = state_file::print(group);
  if (!text || !state_file::write(path, *text)) {
    QORV_LOG_ERROR("Failed to store pipeline keys to '%s'!", path.c_str());
    return false;
  }
  QORV_LOG_INFO("Successfully saved keys to '%s'.", path.c_str());
  return true;
}

bool pipeline_file_storage::add_keys(const AccessGroup& group) {
  QORV_LOG_DEBUG("pipeline_file_storage: adding keys.");
  WriterLockGuard guard(lock);
  key_map changed = keys;
  _add_keys(changed, group);
  if (!_save_keys(changed)) return false;
  keys.swap(changed);
  return true;
}

bool pipeline_file_storage::clear_keys() {
  QORV_LOG_DEBUG("pipeline_file_storage: starting to clear keys.");
  WriterLockGuard guard(lock);
  if (!_save_keys({})) return false;
  keys.clear();
  return true;
}

bool pipeline_file_storage::remove_key(const std::string& name) {
  WriterLockGuard guard(lock);
  if (keys.find(name) == keys.end()) return true;
  key_map changed = keys;
  changed.erase(name);
  if (!_save_keys(changed)) return false;
  keys.swap(changed);
  return true;
}

bool pipeline_file_storage::retain_keys(const std::set<std::string>& names) {
  WriterLockGuard guard(lock);
  key_map changed;
  for (const auto& [name, key] : keys)
    if (names.count(name)) changed.emplace(name, key);
  if (changed.size() == keys.size()) return true;
  if (!_save_keys(changed)) return false;
  keys.swap(changed);
  return true;
}

std::size_t pipeline_file_storage::key_count() {
  ReaderLockGuard guard(lock);
  return keys.size();
}

bool pipeline_file_storage::are_keys_json_missing() {
  ReaderLockGuard guard(lock);
  if (!keys.empty()) {
    QORV_LOG_DEBUG("Keys are already loaded, not missing.");
    return false;
  }
  // Only keys that were actually loaded count: a keys.json whose keys could not be read must be
  // fetched again, or they would never come back.
  if (state_file::read(_path(kKeysFile)).value_or(std::string()).empty()) {
    QORV_LOG_DEBUG("keys.json content is either not available or empty.");
  } else {
    QORV_LOG_DEBUG("keys.json holds no loaded keys.");
  }
  return true;
}

pipeline_storage::Key pipeline_file_storage::get_key(const std::string& name) {
  ReaderLockGuard guard(lock);
  const auto found = keys.find(name);
  if (found == keys.end()) throw key_not_found("Key " + name + " not found");
  return found->second;
}

}  // namespace qorv::pipeline
