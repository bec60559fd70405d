// The state store's groups file (groups.json): the access groups, read and written.
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "pipeline/storage_error.h"
#include "crash_reporting/report.h"
#include "storage/state_file.h"
#include "qorv_util/file.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

// Holds the access groups in three maps and mirrors them in one JSON file: which group a build
// belongs to, and the stamps of the application groups and of the additional groups. Loading fills
// the maps from the file, and getters then answer from memory under the reader lock. A setter
// takes the writer lock, edits a copy of one map, hands the would-be state to the save step, and
// swaps the copy in only once the file is written. A failed write therefore leaves memory as it
// was. The underscored load and save steps take no lock themselves, so their caller must hold it.
constexpr const char* kGroupsFile = "groups.json";

// The constructor throws on text it cannot parse, and that throw is the whole test. The parsed
// value is dropped, so callers go on using the text exactly as given.
bool is_valid_uuid(const std::string& uuid) {
  try {
    utils::uuid::UuidV4 parsed(uuid);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Refuses a uuid that must not reach the store (it ends up in request URLs).
bool accept_uuid(const std::string& uuid) {
  if (is_valid_uuid(uuid)) return true;
  log_and_report_invalid_uuid(uuid);
  return false;
}

// Takes any JSON number and throws on anything else, which makes the load give up the whole file.
// For example, -1 becomes 18446744073709551615 and 12.9 becomes 12.
uint64_t read_stamp(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // A negative integer keeps its bits, as an unsigned 64-bit read of it would.
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    // Truncation comes before the range test, so -0.5 becomes zero and passes while -1.0 is
    // refused. The test must precede the cast, because converting an out-of-range double to an
    // integer is undefined behaviour.
    const double number = std::trunc(value.get<double>());
    // 2^64: doubles at or above it (and NaN, negatives) have no unsigned 64-bit value.
    if (!(number >= 0.0 && number < 18446744073709551616.0)) {
      throw std::out_of_range("lastModified out of range");
    }
    return static_cast<uint64_t>(number);
  }
  throw std::invalid_argument(std::string("type must be number, but is ") + value.type_name());
}

// Damage has two grades here. A wrong type throws and costs the whole file, while an entry that
// lacks a member or has an invalid uuid is skipped and the rest are kept. A null value iterates
// zero times and gives an empty map.
pipeline_file_storage::group_map read_groups(const nlohmann::json& value) {
  pipeline_file_storage::group_map groups;
  for (const auto& element : value) {
    if (!element.is_object()) {
      throw std::invalid_argument(std::string("cannot use operator[] with a string argument with ") +
                                  element.type_name());
    }
    const auto uuid = element.find("uuid");
    if (uuid == element.end()) {
      QORV_LOG_WARN("Skipping access group without uuid\n");
      continue;
    }
    if (!uuid->is_string()) throw std::invalid_argument(std::string("type must be string, but is ") + uuid->type_name());
    const std::string text = uuid->get<std::string>();
    if (!is_valid_uuid(text)) {
      log_and_report_invalid_uuid(text);
      continue;
    }
    const auto stamp = element.find("lastModified");
    if (stamp == element.end()) {
      QORV_LOG_WARN("Skipping access group '%s' without lastModified\n", text.c_str());
      continue;
    }
    // emplace does not overwrite, so when a uuid is listed twice the first entry's stamp stays.
    groups.emplace(text, access_group_info{text, read_stamp(*stamp)});
  }
  return groups;
}

// Writes the list form that read_groups takes back. The uuid comes from the record, not from the
// map key, and an entry whose uuid is invalid is left out without failing the save.
nlohmann::json groups_value(const pipeline_file_storage::group_map& groups) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [uuid, group] : groups) {
    if (!is_valid_uuid(group.uuid)) {
      log_and_report_invalid_uuid(group.uuid);
      continue;
    }
    // Each inner pair starts with a string, so the JSON library builds an object from the braces
    // rather than an array of arrays.
    list.push_back({{"uuid", group.uuid}, {"lastModified", group.last_modified}});
  }
  return list;
}

}  // namespace

void log_and_report_invalid_uuid(const std::string& uuid) {
  const std::string text = "Skipping invalid group with uuid: '" + uuid + "'";
  // The text goes in as an argument, not as the format, since the uuid may hold percent signs.
  QORV_LOG_ERROR("%s", text.c_str());
  qorv::crash_reporting::simple_event_text(2, "pipeline_storage", text);
}

// Builds into locals and swaps at the end, so the maps change together. A missing or empty file is
// a valid empty state. One that cannot be read or parsed sets groups_unknown and leaves all three
// maps empty, whatever they held before.
void pipeline_file_storage::_load_groups() {
  const std::string path = _path(kGroupsFile);
  std::map<std::string, std::string> build;
  group_map application;
  group_map additional;
  bool missing = false;
  const auto text = state_file::read(data_folder, path, missing);
  // Taken only whole: a map read before a damaged one would be half of what the file says.
  groups_unknown = !text && !missing;
  try {
    if (text && !text->empty()) {
      const nlohmann::json document = nlohmann::json::parse(*text);
      if (!document.is_object()) throw std::invalid_argument("not an object");
      if (const auto it = document.find("applicationGroups"); it != document.end()) application = read_groups(*it);
      if (const auto it = document.find("additionalGroups"); it != document.end()) additional = read_groups(*it);
      if (const auto it = document.find("buildGroups"); it != document.end()) {
        // Stricter than the two lists above: a null buildGroups throws, where a null list reads as
        // empty.
        if (!it->is_object()) throw std::invalid_argument(std::string("buildGroups is ") + it->type_name());
        for (const auto& [build_id, uuid] : it->items()) {
          if (!uuid.is_string()) throw std::invalid_argument(std::string("type must be string, but is ") + uuid.type_name());
          const std::string text_uuid = uuid.get<std::string>();
          if (!is_valid_uuid(text_uuid)) {
            log_and_report_invalid_uuid(text_uuid);
            continue;
          }
          build.emplace(build_id, text_uuid);
        }
      }
    }
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Failed to read file %s with exception : %s\n", path.c_str(), e.what());
    groups_unknown = true;
  }
  if (groups_unknown) {
    QORV_LOG_ERROR("'%s' cannot be read: it is kept, no group is known and none is written\n", path.c_str());
    build.clear();
    application.clear();
    additional.clear();
  }
  build_groups.swap(build);
  application_groups.swap(application);
  additional_groups.swap(additional);
}

// Takes the writer lock because a retry replaces the maps. The file is read again only after an
// earlier failure, so one that has become readable is picked up here.
bool pipeline_file_storage::groups_unreadable() {
  WriterLockGuard guard(lock);
  if (groups_unknown) _load_groups();
  return groups_unknown;
}

// Takes the complete state to write, not a change to it, and leaves the maps alone: the caller
// swaps its copy in after a true result.
bool pipeline_file_storage::_save_groups(const std::map<std::string, std::string>& build,
                                         const group_map& application, const group_map& additional) {
  const std::string path = _path(kGroupsFile);
  // Memory holds nothing of a file that could not be read: written over it, the installed or the
  // prepared build's group would be gone, and no answer names it again (the installed build's
  // details are never taken again; the prepared one's, unchanged, do not set it again).
  if (groups_unknown && (current_unreadable || !current_depository.build_id().empty() ||
                         !next_depository.build_id().empty())) {
    QORV_LOG_ERROR("'%s' cannot be read and is not written over\n", path.c_str());
    return false;
  }
  nlohmann::json document = nlohmann::json::object();
  document["applicationGroups"] = groups_value(application);
  document["additionalGroups"] = groups_value(additional);
  // Starts as an object so that having no builds is written as {}. A default value would be
  // written as null, which _load_groups refuses.
  nlohmann::json builds = nlohmann::json::object();
  for (const auto& [build_id, uuid] : build) builds[build_id] = uuid;
  document["buildGroups"] = std::move(builds);
  const auto text = state_file::dump(document, "access groups");
  if (!text || !state_file::write(data_folder, path, *text)) {
    QORV_LOG_ERROR("Failed to store access groups in '%s'!\n", path.c_str());
    return false;
  }
  // The file now holds a state that was written whole, so the unknown mark is lifted and later
  // saves are no longer held back.
  groups_unknown = false;
  QORV_LOG_INFO("Successfully saved groups to '%s'.", path.c_str());
  return true;
}

// Looks up in two steps, build id to uuid and then uuid to record. A default record comes back if
// either step finds nothing, so the caller cannot tell which one failed.
access_group_info pipeline_file_storage::get_build_application_group(const std::string& build_id) {
  ReaderLockGuard guard(lock);
  const auto build = build_groups.find(build_id);
  if (build == build_groups.end()) return {};
  const auto group = application_groups.find(build->second);
  if (group == application_groups.end()) return {};
  return group->second;
}

// The uuid need not be among the application groups yet. Until it is, get_build_application_group
// gives a default record for this build.
bool pipeline_file_storage::set_build_group(const std::string& build_id, const std::string& uuid) {
  WriterLockGuard guard(lock);
  if (!accept_uuid(uuid)) return false;
  auto changed = build_groups;
  changed[build_id] = uuid;
  if (!_save_groups(changed, application_groups, additional_groups)) return false;
  build_groups.swap(changed);
  return true;
}

std::string pipeline_file_storage::get_build_group(const std::string& build_id) {
  ReaderLockGuard guard(lock);
  const auto found = build_groups.find(build_id);
  return found == build_groups.end() ? std::string() : found->second;
}

bool pipeline_file_storage::set_application_group(access_group_info group) {
  WriterLockGuard guard(lock);
  if (!accept_uuid(group.uuid)) return false;
  auto changed = application_groups;
  changed[group.uuid] = group;
  if (!_save_groups(build_groups, changed, additional_groups)) return false;
  application_groups.swap(changed);
  return true;
}

access_group_info pipeline_file_storage::get_application_group(const std::string& uuid) {
  ReaderLockGuard guard(lock);
  const auto found = application_groups.find(uuid);
  return found == application_groups.end() ? access_group_info{} : found->second;
}

// Drops only the link; the application group it named stays until retain_build_groups prunes it.
// An unknown id still rewrites the file.
bool pipeline_file_storage::remove_build_group(const std::string& build_id) {
  WriterLockGuard guard(lock);
  auto changed = build_groups;
  changed.erase(build_id);
  if (!_save_groups(changed, application_groups, additional_groups)) return false;
  build_groups.swap(changed);
  return true;
}

// Keeps the listed builds and just the application groups they name. With a→U1 and b→U2, retaining
// {a} drops both b and U2. Additional groups are not touched.
bool pipeline_file_storage::retain_build_groups(const std::set<std::string>& build_ids) {
  WriterLockGuard guard(lock);
  std::map<std::string, std::string> builds;
  group_map application;
  for (const auto& [build_id, uuid] : build_groups) {
    if (!build_ids.count(build_id)) continue;
    builds.emplace(build_id, uuid);
    if (const auto found = application_groups.find(uuid); found != application_groups.end())
      application.emplace(uuid, found->second);
  }
  // Nothing to drop means no write. This also holds for the empty maps left by an unreadable file.
  if (builds == build_groups && application == application_groups) return true;
  if (!_save_groups(builds, application, additional_groups)) return false;
  build_groups.swap(builds);
  application_groups.swap(application);
  return true;
}

std::map<std::string, uint64_t> pipeline_file_storage::get_additional_groups() {
  ReaderLockGuard guard(lock);
  std::map<std::string, uint64_t> groups;
  for (const auto& [uuid, group] : additional_groups) groups.emplace(uuid, group.last_modified);
  return groups;
}

// Replaces the whole set, so an empty argument clears it. Invalid uuids are reported and dropped,
// and the result still tells only whether the rest was saved.
bool pipeline_file_storage::set_additional_groups(std::map<std::string, uint64_t> groups) {
  WriterLockGuard guard(lock);
  group_map changed;
  for (const auto& [uuid, stamp] : groups) {
    if (accept_uuid(uuid)) changed.emplace(uuid, access_group_info{uuid, stamp});
  }
  if (!_save_groups(build_groups, application_groups, changed)) return false;
  additional_groups.swap(changed);
  return true;
}

access_group_info pipeline_file_storage::get_additional_group(const std::string& uuid) {
  ReaderLockGuard guard(lock);
  const auto found = additional_groups.find(uuid);
  // Unlike get_application_group, which returns a default record, an unknown uuid throws here.
  if (found == additional_groups.end()) throw group_not_found("Can't find access group " + uuid);
  return found->second;
}

// A group already held keeps its stamp and causes no write. A new one starts with stamp 0.
bool pipeline_file_storage::add_additional_group(const std::string& uuid) {
  WriterLockGuard guard(lock);
  if (additional_groups.count(uuid) != 0) return true;
  if (!accept_uuid(uuid)) return false;
  auto changed = additional_groups;
  changed.emplace(uuid, access_group_info{uuid, 0});
  if (!_save_groups(build_groups, application_groups, changed)) return false;
  additional_groups.swap(changed);
  return true;
}

bool pipeline_file_storage::remove_additional_group(const std::string& uuid) {
  WriterLockGuard guard(lock);
  auto changed = additional_groups;
  changed.erase(uuid);
  if (!_save_groups(build_groups, application_groups, changed)) return false;
  additional_groups.swap(changed);
  return true;
}

// Changes only the stamp of a group already held. An unknown uuid is not added, yet the file is
// still written and the result is that of the write.
bool pipeline_file_storage::update_additional_group(access_group_info group) {
  WriterLockGuard guard(lock);
  auto changed = additional_groups;
  if (const auto found = changed.find(group.uuid); found != changed.end()) {
    found->second.last_modified = group.last_modified;
  }
  if (!_save_groups(build_groups, application_groups, changed)) return false;
  additional_groups.swap(changed);
  return true;
}

// False means either an unknown uuid or a failed save. The new stamp is not compared with the old
// one, so it may also go down.
bool pipeline_file_storage::set_additional_group_last_modified(const std::string& uuid, uint64_t last_modified) {
  WriterLockGuard guard(lock);
  auto changed = additional_groups;
  const auto found = changed.find(uuid);
  if (found == changed.end()) return false;
  found->second.last_modified = last_modified;
  if (!_save_groups(build_groups, application_groups, changed)) return false;
  additional_groups.swap(changed);
  return true;
}

// Build links refer to the group by uuid, so they stay valid when its stamp changes.
bool pipeline_file_storage::set_application_group_last_modified(const std::string& uuid, uint64_t last_modified) {
  WriterLockGuard guard(lock);
  auto changed = application_groups;
  const auto found = changed.find(uuid);
  if (found == changed.end()) return false;
  found->second.last_modified = last_modified;
  if (!_save_groups(build_groups, changed, additional_groups)) return false;
  application_groups.swap(changed);
  return true;
}

}  // namespace qorv::pipeline
