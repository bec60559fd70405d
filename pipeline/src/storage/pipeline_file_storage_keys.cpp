// The state store's keys file (keys.json) and its digests, read and written.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/storage/pipeline_file_storage.h"
#include "pipeline/storage_error.h"
#include "storage/state_file.h"
#include "qorv_util/protobuf_utils.h"
#include "qorv_util/sha256.h"
#include "utils/log.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {
constexpr const char* kKeysFile = "keys.json";
// The digests beside an older store, and a copy of the store's own that is read only while
// keys.json cannot be (or holds no digests yet).
constexpr const char* kDigestsFile = "key_digests.json";
// The member of keys.json that holds the store's digests: keys and digests are one file, replaced
// in one step, so a stop or a failed write leaves the old pair or the new one, never a name pinned
// by a digest without its key.
constexpr const char* kDigestsMember = "keyDigests";

bool is_hex_digest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key's member of keys.json, indented as an element of its "keys" list; nothing when it cannot
// be printed (a text that is not UTF-8).
std::optional<std::string> printed_key(const pipeline_storage::Key& key) {
  const auto value = state_file::to_value(key);
  if (!value) return std::nullopt;
  const auto text = state_file::dump(*value, "key");
  if (!text) return std::nullopt;
  std::string indented = "    ";
  indented.reserve(text->size() + 64);
  for (char c : *text) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return indented;
}

// The digests of a {name: hex} object; nothing when one is not ours.
std::optional<std::map<std::string, std::string>> digests_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> digests;
  for (const auto& [name, digest] : value.items()) {
    if (!is_key_name(name) || !digest.is_string() || !is_hex_digest(digest.get<std::string>())) return std::nullopt;
    digests[name] = digest.get<std::string>();
  }
  return digests;
}

// The digests of key_digests.json; nothing when the file is missing (`missing` true) or cannot be
// read as ours.
std::optional<std::map<std::string, std::string>> read_digests(const state_file::data_folder& folder,
                                                               const std::string& path, bool& missing) {
  const auto text = state_file::read(folder, path, missing);
  if (!text) return std::nullopt;
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  auto digests = value.is_object() && value.contains("digests") ? digests_of(value["digests"]) : std::nullopt;
  if (!digests) QORV_LOG_ERROR("Cannot read '%s': not a list of key digests\n", path.c_str());
  return digests;
}

// What keys.json says of its own digests: the store's form since they are written in the same file.
struct own_digests {
  bool present = false;  // an older store has none and keeps them in key_digests.json
  std::optional<std::map<std::string, std::string>> digests;  // nothing when present and not ours
};

// The kDigestsMember of the store's text, parsed alone: the keys are the protobuf reader's, and a
// second whole value of a 16 MiB store is not built for a few names.
own_digests read_own_digests(const std::string& text) {
  const auto only_digests = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    return !(depth == 1 && event == nlohmann::json::parse_event_t::key && parsed != kDigestsMember);
  };
  const auto value = nlohmann::json::parse(text, only_digests, false);
  own_digests own;
  if (!value.is_object() || !value.contains(kDigestsMember)) return own;
  own.present = true;
  own.digests = digests_of(value[kDigestsMember]);
  return own;
}

// The kDigestsMember as the store's text holds it (2-space indent, by name, as the printer would).
std::string printed_digests(const std::map<std::string, std::string>& digests) {
  std::string text = "  \"" + std::string(kDigestsMember) + "\": {";
  if (digests.empty()) return text + "},\n";
  bool first = true;
  for (const auto& [name, digest] : digests) {
    text += first ? "\n    \"" : ",\n    \"";
    first = false;
    text += name + "\": \"" + digest + "\"";
  }
  return text + "\n  },\n";
}

}  // namespace

bool is_key_name(const std::string& name) {
  if (name.empty() || name.size() > key_name_max_bytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::map<std::string, pipeline_storage::Key> pipeline_file_storage::_keys_to_store(const AccessGroup& group) const {
  std::map<std::string, Key> taken;
  for (const auto& key : group.keys()) {
    const Key* stored = nullptr;
    if (const auto earlier = taken.find(key.name()); earlier != taken.end())
      stored = &earlier->second;
    else if (const auto held = keys.find(key.name()); held != keys.end())
      stored = &held->second.key;
    if (stored) {
      // Key documents carry no signature. The one version capsules open with is what a stored or
      // installed build needs: no other version takes its place, and it takes the place of any
      // other whatever the stamps, so that a forged version never outlives the honest one.
      const bool opens = key.version() == capsule_key_version;
      const bool stored_opens = stored->version() == capsule_key_version;
      if (stored_opens && !opens) {
        QORV_LOG_WARN("Key '%s' version %u is kept over version %u, which opens no capsule.", key.name().c_str(),
                      stored->version(), key.version());
        continue;
      }
      if (opens == stored_opens) {
        if (key.last_modified() < stored->last_modified()) continue;
        // A key once known keeps its bytes under its name and version, whatever stamp another
        // document gives it.
        if (key.version() == stored->version() && key.key() != stored->key()) {
          QORV_LOG_WARN("Key '%s' version %u is known with other bytes; kept.", key.name().c_str(), key.version());
          continue;
        }
      }
    }
    // A name whose key a store that could not be read held takes only the bytes it was known with.
    if (key.version() == capsule_key_version) {
      const auto digest = key_digests.find(key.name());
      if (digest != key_digests.end() && digest->second != qorv::util::sha256_hex(key.key())) {
        QORV_LOG_WARN("Key '%s' is known with other bytes (by its digest); kept out.", key.name().c_str());
        continue;
      }
    }
    taken[key.name()] = key;
  }
  return taken;
}

void pipeline_file_storage::_load_keys() {
  const std::string path = _path(kKeysFile);
  keys.clear();
  key_digests.clear();
  keys_unverifiable = false;
  digests_unreadable = false;
  bool missing = false;
  const auto text = state_file::read(data_folder, path, missing);
  AccessGroup group;
  bool loaded = text && !text->empty() && qorv::util::protobuf::proto_from_json_string(*text, group, true, false);
  own_digests own;
  if (loaded) own = read_own_digests(*text);
  // Digests that are there and not ours make the store one that cannot be read: its keys are not
  // known to be the ones the digests were of.
  if (own.present && !own.digests) {
    QORV_LOG_ERROR("'%s' holds digests that are not ours: it is not a key store\n", path.c_str());
    loaded = false;
    group.Clear();
  }
  std::optional<digest_map> digests;
  if (loaded && own.present) {
    digests = std::move(own.digests);
  } else {
    // An older store, or one that cannot be read: the digests file beside it.
    bool digests_missing = false;
    digests = read_digests(data_folder, _path(kDigestsFile), digests_missing);
    // Digests there and unreadable may pin names the store does not hold (a store that could not be
    // read held them): taken as none, a forged key would be taken under such a name, and the next
    // save would write the pins away.
    digests_unreadable = !digests && !digests_missing;
    if (digests_unreadable)
      QORV_LOG_ERROR("'%s' cannot be read: no key is taken or removed until the file is removed\n",
                     _path(kDigestsFile).c_str());
  }
  if (loaded) {
    for (const auto& key : group.keys()) {
      auto printed = printed_key(key);
      if (!is_key_name(key.name()) || !printed) {
        QORV_LOG_ERROR("Key '%s' of '%s' is left out: not a key the store holds", key.name().c_str(), path.c_str());
        continue;
      }
      keys[key.name()] = {key, std::move(*printed)};
    }
    QORV_LOG_DEBUG("Loaded %zu keys from %s", keys.size(), path.c_str());
  } else if (!missing) {
    // Not an empty store: the keys the builds need are taken again only with the bytes they had.
    QORV_LOG_ERROR("Failed to load keys from file: %s; %s", path.c_str(),
                   digests ? "keys are taken only as their digests say" : "no key is taken until it is removed");
    keys_unverifiable = !digests;
  }
  // Digests of names the store holds no version-1 key of stay (a store that could not be read held
  // them); those of the version-1 keys held are the keys' own.
  if (digests)
    for (const auto& [name, digest] : *digests)
      if (const auto held = keys.find(name); held == keys.end() || held->second.key.version() != capsule_key_version)
        key_digests[name] = digest;
  for (const auto& [name, stored] : keys)
    if (stored.key.version() == capsule_key_version) key_digests[name] = qorv::util::sha256_hex(stored.key.key());
}

keys_stored pipeline_file_storage::_save_keys(const std::vector<const stored_key*>& kept,
                                              const std::vector<stored_key>& added, const digest_map& digests) const {
  // By name, so that the same keys always give the same file.
  std::vector<const stored_key*> ordered;
  ordered.reserve(kept.size() + added.size());
  std::set<std::string> replaced;
  for (const auto& key : added) {
    ordered.push_back(&key);
    replaced.insert(key.key.name());
  }
  for (const stored_key* key : kept)
    if (!replaced.count(key->key.name())) ordered.push_back(key);
  if (ordered.size() > key_store_max_keys) return keys_stored::past_bound;
  std::sort(ordered.begin(), ordered.end(),
            [](const stored_key* a, const stored_key* b) { return a->key.name() < b->key.name(); });
  // The file the whole store printed at once gives (state_file::print), built from each key's lines,
  // with the digests in the same text.
  const std::string digests_text = printed_digests(digests);
  std::size_t size = 96 + digests_text.size();
  for (const stored_key* key : ordered) size += key->printed.size() + 2;
  if (size > key_store_max_bytes + 96) return keys_stored::past_bound;
  std::string text = "{\n  \"accessGroup\": \"\",\n";
  text.reserve(size);
  text += digests_text;
  text += "  \"keys\": [";
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += ordered[i]->printed;
  }
  text += ordered.empty() ? "],\n  \"lastModified\": \"0\"\n}" : "\n  ],\n  \"lastModified\": \"0\"\n}";
  if (text.size() > key_store_max_bytes) return keys_stored::past_bound;
  const std::string path = _path(kKeysFile);
  if (!state_file::write(data_folder, path, text)) {
    QORV_LOG_ERROR("Failed to store pipeline keys to '%s'!", path.c_str());
    return keys_stored::not_written;
  }
  QORV_LOG_INFO("Successfully saved keys to '%s'.", path.c_str());
  // The copy beside it, for a keys.json that cannot be read later, rewritten at every change (an
  // older store's copy holds fewer names than the store). The store is written whatever becomes of
  // it: a copy behind the store pins a name with old bytes at worst, and a depot that then fails
  // for that key forgets it.
  nlohmann::json value = {{"digests", nlohmann::json::object()}};
  for (const auto& [name, digest] : digests) value["digests"][name] = digest;
  const auto printed = state_file::dump(value, "key digests");
  if (!printed || !state_file::write(data_folder, _path(kDigestsFile), *printed))
    QORV_LOG_ERROR("Failed to copy the key digests beside '%s'!", path.c_str());
  return keys_stored::yes;
}

keys_stored pipeline_file_storage::merge_keys(const AccessGroup& group) {
  WriterLockGuard guard(lock);
  if (keys_unverifiable || digests_unreadable) {
    QORV_LOG_ERROR("No key is taken: the digests of keys.json's keys are not known.");
    return keys_stored::not_written;
  }
  std::vector<stored_key> added;
  digest_map digests = key_digests;
  for (auto& [name, key] : _keys_to_store(group)) {
    auto printed = printed_key(key);
    if (!is_key_name(name) || name.size() + key.key().size() > key_max_bytes || !printed) {
      QORV_LOG_ERROR("Key '%s' is not one the store holds: nothing is stored.", name.c_str());
      return keys_stored::past_bound;
    }
    // A digest is of the bytes version 1 is known with: another version stored under the name
    // leaves it as it is.
    if (key.version() == capsule_key_version) digests[name] = qorv::util::sha256_hex(key.key());
    added.push_back({std::move(key), std::move(*printed)});
  }
  std::vector<const stored_key*> kept;
  kept.reserve(keys.size());
  for (const auto& [name, key] : keys) kept.push_back(&key);
  const auto saved = _save_keys(kept, added, digests);
  if (saved != keys_stored::yes) return saved;
  for (auto& key : added) {
    const std::string name = key.key.name();
    keys[name] = std::move(key);
  }
  key_digests.swap(digests);
  return keys_stored::yes;
}

bool pipeline_file_storage::add_keys(const AccessGroup& group) { return merge_keys(group) == keys_stored::yes; }

bool pipeline_file_storage::clear_keys() {
  WriterLockGuard guard(lock);
  if (_save_keys({}, {}, {}) != keys_stored::yes) return false;
  keys.clear();
  key_digests.clear();
  keys_unverifiable = false;
  digests_unreadable = false;
  return true;
}

bool pipeline_file_storage::remove_key(const std::string& name) {
  WriterLockGuard guard(lock);
  if (digests_unreadable) {
    QORV_LOG_ERROR("Key '%s' is kept: the key digests cannot be read.", name.c_str());
    return false;
  }
  if (keys.find(name) == keys.end() && key_digests.find(name) == key_digests.end()) return true;
  std::vector<const stored_key*> kept;
  for (const auto& [held, key] : keys)
    if (held != name) kept.push_back(&key);
  digest_map digests = key_digests;
  digests.erase(name);
  if (_save_keys(kept, {}, digests) != keys_stored::yes) return false;
  keys.erase(name);
  key_digests.swap(digests);
  return true;
}

bool pipeline_file_storage::retain_keys(const std::set<std::string>& names) {
  WriterLockGuard guard(lock);
  if (digests_unreadable) {
    QORV_LOG_ERROR("No key is forgotten: the key digests cannot be read.");
    return false;
  }
  std::vector<const stored_key*> kept;
  for (const auto& [name, key] : keys)
    if (names.count(name)) kept.push_back(&key);
  digest_map digests;
  for (const auto& [name, digest] : key_digests)
    if (names.count(name)) digests.emplace(name, digest);
  if (kept.size() == keys.size() && digests == key_digests) return true;
  if (_save_keys(kept, {}, digests) != keys_stored::yes) return false;
  for (auto it = keys.begin(); it != keys.end();)
    it = names.count(it->first) ? std::next(it) : keys.erase(it);
  key_digests.swap(digests);
  return true;
}

std::size_t pipeline_file_storage::key_count() {
  ReaderLockGuard guard(lock);
  return keys.size();
}

bool pipeline_file_storage::are_keys_json_missing() {
  ReaderLockGuard guard(lock);
  // Only keys that were actually loaded count: a keys.json whose keys could not be read must be
  // fetched again (as its digests allow), or they would never come back.
  return keys.empty();
}

pipeline_storage::Key pipeline_file_storage::get_key(const std::string& name) {
  ReaderLockGuard guard(lock);
  const auto found = keys.find(name);
  if (found == keys.end()) throw key_not_found("Key " + name + " not found");
  return found->second.key;
}

}  // namespace qorv::pipeline
