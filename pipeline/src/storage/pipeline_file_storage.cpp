// The pipeline's state store kept in JSON files in the data folder.
#include "pipeline/storage/pipeline_file_storage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "constants/pipeline_names.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "protocol/json.h"
#include "pipeline/storage_error.h"
#include "storage/state_file.h"
#include "shared/temporary_files.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/log.h"

namespace qorv::pipeline {

using qorv::protocol::updates::Depot;
using qorv::protocol::updates::LegacyDepository;
using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

// Holds two depositories in memory, the installed build's and the prepared one's, each backed by
// its own JSON file. prepare() fills them from disk; queries then copy what they need out under
// the reader lock, and changes run under the writer lock. A saved change goes through
// _change_depository, which alters a copy, writes it and only then swaps it into memory, so a
// failed write leaves memory as it was. Promotion writes the prepared build to current.json first
// and empties next.json afterwards. Two flags remember which file could not be read, so that
// unreadable content is not overwritten by an ordinary save.
constexpr const char* kCurrentFile = "current.json";
constexpr const char* kNextFile = "next.json";
constexpr const char* kKeysFile = "keys.json";
constexpr const char* kGroupsFile = "groups.json";

// The state files of the data folder, the storage's and the pipeline's.
bool is_state_file(const std::string& name) {
  // The names are compared whole. A new state file has to be added to this list, otherwise
  // prepare() does not accept it as a target and its cut-short temporaries stay in the folder.
  for (const char* file : {kCurrentFile, kNextFile, kKeysFile, kGroupsFile, "pipeline.json", "periodic_check.json",
                           "build_channels.json", "capsule_keys.json", "unproven_keys.json"})
    if (name == file) return true;
  return false;
}

std::string log_text(const google::protobuf::Message& record) {
  return qorv::util::protobuf::to_string(record, true, true);
}

// The build id comes from the caller. Without with_files the local folder and the file list stay
// unset, so an empty list in the answer does not mean that the depot has no files.
Depot::Info make_info(const Depot& depot, const std::string& build_id, bool with_files) {
  Depot::Info info;
  info.set_name(depot.name());
  info.set_state(depot.state());
  info.set_build_id(build_id);
  if (with_files) {
    info.set_local_folder(depot.local_folder());
    *info.mutable_files() = depot.files();
  }
  return info;
}

// The capsule keys that a record written while depots carried them holds (as "capsuleKey", or
// "capsule_key" as a parser also took it); the record itself parses without them.
void take_capsule_keys(const std::string& text, const std::string& build_id,
                       std::map<std::string, std::map<std::string, std::string>>& found) {
  // The text search spares records without such keys a second parse. A record without a build id
  // is passed over, because the keys are filed by build.
  if (build_id.empty() || (text.find("capsuleKey") == std::string::npos && text.find("capsule_key") == std::string::npos))
    return;
  // With exceptions turned off, malformed text gives a discarded value, for which is_object() is
  // false, so it ends at the next check.
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object() || !record.contains("depots") || !record["depots"].is_array()) return;
  for (const auto& depot : record["depots"]) {
    // One malformed depot is skipped alone; the keys of the others are still taken.
    if (!depot.is_object() || !depot.contains("name") || !depot["name"].is_string()) continue;
    // Both spellings are tried in this order and a later hit overwrites an earlier one: a depot
    // with a valid "capsuleKey" k1 and a valid "capsule_key" k2 ends with k2. An invalid k2 leaves
    // k1 in place.
    for (const char* member : {"capsuleKey", "capsule_key"}) {
      const auto key = depot.find(member);
      if (key != depot.end() && key->is_string() && is_key_name(key->get<std::string>()))
        found[build_id][depot["name"].get<std::string>()] = key->get<std::string>();
    }
  }
}

// Answers a position rather than a pointer, because the changing methods look the depot up in the
// live depository and then edit the same position in a copy. Should a name occur twice, the first
// one counts; an unknown name throws.
int find_depot_index(const pipeline_storage::Depository& depository, const std::string& build_id,
                     const std::string& depot_name) {
  const auto& depots = depository.depots();
  for (int i = 0; i < depots.size(); ++i) {
    if (depots.Get(i).name() == depot_name) return i;
  }
  throw pipeline_file_storage_exception(depot_name + " : unknown depot in " + build_id);
}

}  // namespace

// The parameter is moved into the base first, so the code after that reads this->configuration,
// the member, and not the emptied parameter of the same name. The folder is opened before the body
// runs its null check, hence the separate test in its initializer.
pipeline_file_storage::pipeline_file_storage(std::shared_ptr<const pipeline_configuration> configuration,
                                             country_region_source country_region)
    : pipeline_storage(std::move(configuration)),
      data_folder(this->configuration ? data_folder_of(*this->configuration) : nullptr),
      current_channel_key(qorv::constants::pipeline_names::current_channel_member),
      country_region(std::move(country_region)) {
  if (!this->configuration) throw std::invalid_argument("pipeline_file_storage: no configuration");
}

std::string pipeline_file_storage::_path(const char* file_name) const {
  return (qorv::filesystem::path(configuration->data_folder) / file_name).string();
}

// Loads everything this storage keeps, under one writer lock, so that no query sees a half-loaded
// state. The _load_ helpers take no lock themselves and rely on this one.
void pipeline_file_storage::prepare() {
  WriterLockGuard guard(lock);
  // A write cut short by the process's end leaves "<file>.XXXXXX" beside the state file.
  if (data_folder) temporary_files::remove_stale(*data_folder, is_state_file, std::chrono::system_clock::now());
  // Gathers the keys found in both records. The two depositories have to be loaded before
  // _load_capsule_keys uses it, since saving the keys drops those of a build that neither
  // depository names.
  capsule_key_map capsule_keys_found;
  current_depository = _load_depository(_path(kCurrentFile), current_unreadable, &capsule_keys_found);
  // While this flag is set, _change_depository refuses to write current.json; a successful
  // promotion or clearing of the installed build lifts it.
  if (current_unreadable)
    QORV_LOG_ERROR("The installed build's record cannot be read: no offered build is taken until one is installed\n");
  QORV_LOG_DEBUG("Loaded current installation configuration:\n%s\n", log_text(current_depository).c_str());
  // An unreadable next.json is taken as no build prepared: the installed build is current.json's, and
  // the next build comes again from the next signed details. What stands at the name is kept: the
  // first write of next.json moves it aside first (_change_depository).
  next_depository = _load_depository(_path(kNextFile), next_unreadable, &capsule_keys_found);
  if (next_unreadable)
    QORV_LOG_ERROR("The prepared build's record cannot be read: none is taken as prepared, it is kept aside at the next save\n");
  QORV_LOG_DEBUG("Loaded next installation configuration:\n%s\n", log_text(next_depository).c_str());
  _load_keys();
  _load_groups();
  _load_capsule_keys(capsule_keys_found);
  _load_unproven_keys();
}

// Depositories ---------------------------------------------------------------------------------

bool pipeline_file_storage::installed_record_unreadable() {
  ReaderLockGuard guard(lock);
  return current_unreadable;
}

// Reads current.json again instead of copying memory. The local flag keeps the result of this read
// away from current_unreadable, which must not be written under the reader lock. A missing or
// unreadable file gives an empty depository.
pipeline_storage::Depository pipeline_file_storage::read_installed_depository() {
  ReaderLockGuard guard(lock);
  bool unreadable = false;
  return _load_depository(_path(kCurrentFile), unreadable);
}

// Tells three cases apart: a missing or empty file gives an empty depository with unreadable
// false, a failed read or text that fits neither form gives an empty one with unreadable true, and
// otherwise the parsed record is returned. Callers must look at the flag, since the empty result
// alone does not tell the first two apart.
pipeline_storage::Depository pipeline_file_storage::_load_depository(const std::string& path, bool& unreadable,
                                                                     capsule_key_map* capsule_keys_found) const {
  QORV_LOG_DEBUG("loading configuration from '%s'\n", path.c_str());
  Depository result;
  bool missing = false;
  const auto read = state_file::read(data_folder, path, missing);
  unreadable = !read && !missing;
  // A failed read also becomes empty text here and leaves by the next return, with unreadable
  // already set above.
  const std::string text = read.value_or(std::string());
  // A missing or empty file is the state before the first build.
  if (text.empty()) return result;
  // The file is in the current form unless an older version wrote it, so that form is tried
  // first: trying the older form first failed on every current file with a warning.
  const qorv::protocol::JsonParse options{true, false};
  const auto status = qorv::protocol::from_json(text, &result, options);
  if (status.ok()) {
    // Done after the parse because the keys are filed under the build id that the parse has just
    // given.
    if (capsule_keys_found) take_capsule_keys(text, result.build_id(), *capsule_keys_found);
    return result;
  }
  // A failed parse may have filled some fields already; they must not mix with those copied from
  // the older form.
  result.Clear();
  LegacyDepository legacy;
  if (!qorv::protocol::from_json(text, &legacy, options).ok()) {
    // Both forms have failed by now. The status logged is that of the first attempt, the current
    // form's.
    QORV_LOG_WARN("Couldn't parse json string to proto: Error code: %d Error message: %s\n",
                  static_cast<int>(status.code()), std::string(status.message()).c_str());
    unreadable = true;
    return result;
  }
  QORV_LOG_INFO("'%s' is in the older form; the next save writes the current one\n", path.c_str());
  // The two forms are different message types, so the fields are carried over one by one. A field
  // added to this list's source form has to be copied here too, or it is lost when the file is
  // next saved.
  result.set_version(legacy.version());
  result.set_build_id(legacy.build_id());
  result.set_branch(legacy.branch());
  result.set_access_group(legacy.access_group());
  result.set_region(legacy.region());
  for (const auto& old : legacy.depots()) {
    Depot* depot = result.add_depots();
    depot->set_name(old.name());
    depot->set_state(old.state());
    depot->set_url(old.url());
    depot->set_cipher_suite(old.cipher_suite());
    depot->set_iv(old.iv());
    depot->set_key(old.key());
    depot->set_mac(old.mac());
    depot->set_size(old.size());
    depot->set_local_folder(old.local_folder());
    *depot->mutable_files() = old.files();
    *depot->mutable_depends_on() = old.depends_on();
    depot->set_required(old.required());
    // The older form lists the signatures as bare values, while the current one wraps each in a
    // message of its own: the list [s1, s2] becomes two entries whose signature fields are s1 and
    // s2, in the same order.
    auto* signatures = depot->mutable_signatures();
    signatures->set_version(old.signatures().version());
    for (const auto& signature : old.signatures().signatures()) signatures->add_signatures()->set_signature(signature);
  }
  return result;
}

// A record that cannot be printed is not written at all. Memory is not touched here; the callers
// take the new state over after a true answer.
bool pipeline_file_storage::_save_depository(const Depository& depository, const std::string& path) const {
  QORV_LOG_DEBUG("writing configuration to '%s'\n", path.c_str());
  const auto text = state_file::print(depository);
  if (!text || !state_file::write(data_folder, path, *text)) {
    QORV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", path.c_str());
    return false;
  }
  return true;
}

// Answers a reference to the member itself, so the caller must hold the lock for as long as it
// uses it. A usage other than CURRENT and NEXT throws.
pipeline_storage::Depository& pipeline_file_storage::_depository_by_usage(Usage usage) {
  if (usage == Depot::CURRENT) return current_depository;
  if (usage == Depot::NEXT) return next_depository;
  throw pipeline_file_storage_exception("Unsupported depository usage");
}

// Does not check the usage: whatever is not CURRENT gives next.json. The callers pair it with
// _depository_by_usage, which throws for an unsupported usage before anything is written.
std::string pipeline_file_storage::_file_by_usage(Usage usage) const {
  return _path(usage == Depot::CURRENT ? kCurrentFile : kNextFile);
}

// The installed build is tried first and wins if both carry the same id. An empty id matches a
// depository that holds no build, so with nothing installed "" finds the current one rather than
// throwing.
pipeline_storage::Depository& pipeline_file_storage::_depository_by_build_id(const std::string& build_id) {
  if (current_depository.build_id() == build_id) return current_depository;
  if (next_depository.build_id() == build_id) return next_depository;
  throw pipeline_file_storage_exception("Unknown depository : " + build_id);
}

// Must make the same choice as _depository_by_build_id, current before next; otherwise one
// depository would be written to the other's file.
std::string pipeline_file_storage::_file_by_build_id(const std::string& build_id) const {
  return _path(current_depository.build_id() == build_id ? kCurrentFile : kNextFile);
}

// Runs a change on a copy, saves the copy and then makes it the live state. The caller holds the
// writer lock, and passes a depository together with its own file. False means that the change
// declined, that an unreadable file could not be dealt with, or that the save failed; in each case
// the depository in memory is as before.
template <typename Change>
bool pipeline_file_storage::_change_depository(Depository& depository, const std::string& file, Change change) {
  // The rules are the files': every caller names the file of the depository it changes.
  // An installed record that could not be read is kept as it is: writing what memory holds (no
  // build) over it would make the unknown installed build none. Only a promotion replaces it.
  if (current_unreadable && file == _path(kCurrentFile)) {
    QORV_LOG_ERROR("'%s' cannot be read and is not written over\n", file.c_str());
    return false;
  }
  Depository changed = depository;
  if (!change(changed)) return false;
  // Comes after the change has been accepted, so a declined change moves no file, and before the
  // save, which would otherwise replace the unreadable content.
  if (next_unreadable && file == _path(kNextFile) && !_keep_next_aside()) return false;
  if (!_save_depository(changed, file)) return false;
  depository.Swap(&changed);
  return true;
}

// Moves the unreadable next.json to another name and clears the flag, so this happens once and
// later saves go straight through. Without an opened data folder nothing can be moved, and the
// save that asked for it is refused.
bool pipeline_file_storage::_keep_next_aside() {
  if (!data_folder) return false;
  std::error_code ec;
  const std::string aside = data_folder->move_aside(kNextFile, ".unreadable-" + qorv::util::platform::utc_timestamp() + "-", ec);
  // ENOENT counts as success: the file has gone in the meantime, so there is nothing left to keep.
  if (aside.empty() && ec.value() != ENOENT) {
    QORV_LOG_ERROR("'%s' cannot be read nor kept aside, and is not written over: %s\n", _path(kNextFile).c_str(),
                   qorv::filesystem::error_text(ec).c_str());
    return false;
  }
  if (!aside.empty()) QORV_LOG_WARN("Kept the unreadable '%s' as '%s'\n", _path(kNextFile).c_str(), aside.c_str());
  next_unreadable = false;
  return true;
}

pipeline_storage::DepositoryInfo pipeline_file_storage::get_depository_info(Usage usage) {
  ReaderLockGuard guard(lock);
  const Depository& depository = _depository_by_usage(usage);
  DepositoryInfo info;
  info.set_version(depository.version());
  info.set_build_id(depository.build_id());
  info.set_branch(depository.branch());
  return info;
}

// Returned by value: the copy is made while the lock is held and stays valid after later changes.
pipeline_storage::Depository pipeline_file_storage::get_depository(Usage usage) {
  ReaderLockGuard guard(lock);
  return _depository_by_usage(usage);
}

pipeline_storage::Depository pipeline_file_storage::get_depository_by_build_id(const std::string& build_id) {
  ReaderLockGuard guard(lock);
  return _depository_by_build_id(build_id);
}

// Throws for an unknown build as well as for an unknown depot, so a caller never gets an empty
// depot in place of a missing one.
pipeline_storage::Depot pipeline_file_storage::get_depot(const std::string& build_id, const std::string& depot_name) {
  ReaderLockGuard guard(lock);
  const Depository& depository = _depository_by_build_id(build_id);
  return depository.depots(find_depot_index(depository, build_id, depot_name));
}

// A build without a depot in this state gives an empty list; an unknown build throws.
pipeline_storage::DepotList pipeline_file_storage::get_depots_info_by_state(const std::string& build_id,
                                                                            DepotState state, bool with_files) {
  ReaderLockGuard guard(lock);
  const Depository& depository = _depository_by_build_id(build_id);
  DepotList list;
  for (const auto& depot : depository.depots()) {
    if (depot.state() == state) *list.add_depot() = make_info(depot, depository.build_id(), with_files);
  }
  return list;
}

pipeline_storage::DepotList pipeline_file_storage::get_depots_info(const std::string& build_id, bool with_files) {
  ReaderLockGuard guard(lock);
  const Depository& depository = _depository_by_build_id(build_id);
  DepotList list;
  for (const auto& depot : depository.depots()) *list.add_depot() = make_info(depot, depository.build_id(), with_files);
  return list;
}

std::vector<pipeline_storage::Depot> pipeline_file_storage::get_depots_by_state(const std::string& build_id,
                                                                              DepotState state) {
  ReaderLockGuard guard(lock);
  std::vector<Depot> depots;
  for (const auto& depot : _depository_by_build_id(build_id).depots()) {
    if (depot.state() == state) depots.push_back(depot);
  }
  return depots;
}

std::vector<pipeline_storage::Depot> pipeline_file_storage::get_depots(const std::string& build_id) {
  ReaderLockGuard guard(lock);
  const auto& depots = _depository_by_build_id(build_id).depots();
  return {depots.begin(), depots.end()};
}

// Takes no lock here because get_depot takes it; locking in both would enter the same lock twice
// on one thread.
pipeline_storage::DepotState pipeline_file_storage::get_depot_state(const std::string& build_id,
                                                                    const std::string& depot_name) {
  return get_depot(build_id, depot_name).state();
}

pipeline_storage::DepotInfo pipeline_file_storage::get_depot_info(const std::string& build_id,
                                                                  const std::string& depot_name, bool with_files) {
  ReaderLockGuard guard(lock);
  const Depository& depository = _depository_by_build_id(build_id);
  return make_info(depository.depots(find_depot_index(depository, build_id, depot_name)), build_id, with_files);
}

std::string pipeline_file_storage::get_build_id(Usage usage) {
  ReaderLockGuard guard(lock);
  return _depository_by_usage(usage).build_id();
}

std::string pipeline_file_storage::get_region(Usage usage) {
  ReaderLockGuard guard(lock);
  return _depository_by_usage(usage).region();
}

// Saves an empty record in place of the old one instead of deleting the file. Loaded again, it is
// a depository without a build.
bool pipeline_file_storage::clear_depository(Usage usage) {
  WriterLockGuard guard(lock);
  // Clearing the installed build is a decision that none is installed: it replaces an unreadable
  // record as a promotion does.
  const bool was_unreadable = current_unreadable;
  // Has to be lowered before the call, since _change_depository would refuse to write current.json
  // otherwise.
  if (usage == Depot::CURRENT) current_unreadable = false;
  const bool cleared = _change_depository(_depository_by_usage(usage), _file_by_usage(usage), [](Depository& depository) {
    depository.Clear();
    return true;
  });
  // The write failed, so the unreadable record may still be there and its protection is put back.
  if (!cleared && usage == Depot::CURRENT) current_unreadable = was_unreadable;
  return cleared;
}

// Makes the prepared build the installed one. With A installed and B prepared, B is written to
// current.json, then taken into memory, then next is emptied. False can therefore mean that A is
// still installed, or that B is installed and next still holds B too; get_build_id tells which.
bool pipeline_file_storage::promote_next_to_current() {
  WriterLockGuard guard(lock);
  // A copy, so that next_depository still holds the build if the save fails. The save is called
  // directly because _change_depository would refuse to replace an unreadable current.json.
  Depository promoted = next_depository;
  if (!_save_depository(promoted, _path(kCurrentFile))) return false;
  current_depository.Swap(&promoted);
  current_unreadable = false;
  // current.json holds the build now; should emptying next.json fail, next keeps it in memory too,
  // so memory and files still agree and a restart sees the same two depositories.
  return _change_depository(next_depository, _path(kNextFile), [](Depository& depository) {
    depository.Clear();
    return true;
  });
}

// Replaces the whole prepared record; nothing of the previous one is merged in.
bool pipeline_file_storage::save_next_depository(const Depository& depository) {
  WriterLockGuard guard(lock);
  return _change_depository(next_depository, _path(kNextFile), [&](Depository& next) {
    next = depository;
    return true;
  });
}

// Compares and sets under one writer lock, so of two threads that both move a depot from state S
// to a different state T, the second finds T and gets false. False also stands for a failed save,
// so it does not prove that the state was another one.
bool pipeline_file_storage::set_depot_state(const std::string& build_id, const std::string& depot_name,
                                            DepotState expected, DepotState state) {
  WriterLockGuard guard(lock);
  Depository& depository = _depository_by_build_id(build_id);
  const int index = find_depot_index(depository, build_id, depot_name);
  if (depository.depots(index).state() != expected) return false;
  return _change_depository(depository, _file_by_build_id(build_id), [&](Depository& changed) {
    changed.mutable_depots(index)->set_state(state);
    return true;
  });
}

// The states change together in one write, whatever they were before; there is no expected state
// as in set_depot_state.
bool pipeline_file_storage::set_all_depot_states(Usage usage, DepotState state) {
  WriterLockGuard guard(lock);
  return _change_depository(_depository_by_usage(usage), _file_by_usage(usage), [&](Depository& depository) {
    for (auto& depot : *depository.mutable_depots()) depot.set_state(state);
    return true;
  });
}

// Takes the folder and the file list from the context as they are: the old list is replaced, not
// extended. The depot's other fields, its state among them, stay.
bool pipeline_file_storage::update_depot(const DownloadContext& context) {
  WriterLockGuard guard(lock);
  Depository& depository = _depository_by_build_id(context.build_id());
  const int index = find_depot_index(depository, context.build_id(), context.depot_name());
  return _change_depository(depository, _file_by_build_id(context.build_id()), [&](Depository& changed) {
    Depot* depot = changed.mutable_depots(index);
    depot->set_local_folder(context.local_folder());
    *depot->mutable_files() = context.files();
    return true;
  });
}

// Works on the depository in memory and starts no save. The next _change_depository of the same
// depository writes the result along, because it begins with a copy of memory.
void pipeline_file_storage::fixup_depot_states(Usage usage) {
  WriterLockGuard guard(lock);
  fixup_depository_depot_states(_depository_by_usage(usage));
}

// A region already set is kept. The installed build asks the country source, while the prepared
// one copies the installed build's region, so CURRENT should be filled before NEXT.
bool pipeline_file_storage::fill_region(Usage usage) {
  WriterLockGuard guard(lock);
  if (usage == Depot::CURRENT) {
    if (!current_depository.region().empty()) return true;
    std::string region;
    try {
      // A missing or throwing source leaves the region empty. The record is saved all the same,
      // and the next call asks again because the region is still empty.
      if (country_region) region = country_region();
    } catch (...) {
      region.clear();
    }
    return _change_depository(current_depository, _path(kCurrentFile), [&](Depository& depository) {
      depository.set_region(region);
      return true;
    });
  }
  if (usage == Depot::NEXT) {
    if (!next_depository.region().empty()) return true;
    const std::string region = current_depository.region();
    return _change_depository(next_depository, _path(kNextFile), [&](Depository& depository) {
      depository.set_region(region);
      return true;
    });
  }
  // Another usage has no region to fill and counts as done, where the methods that use
  // _depository_by_usage throw.
  return true;
}

// A depot that is not there counts as removed, and no file is written. Other depots may still list
// it in depends_on; remove_dependency takes it out there.
bool pipeline_file_storage::remove_depot(Usage usage, const std::string& depot_name) {
  WriterLockGuard guard(lock);
  Depository& depository = _depository_by_usage(usage);
  const auto& depots = depository.depots();
  const auto found = std::find_if(depots.begin(), depots.end(),
                                  [&](const Depot& depot) { return depot.name() == depot_name; });
  if (found == depots.end()) {
    QORV_LOG_WARN("Depot '%s' not found in depository. Cannot remove it.", depot_name.c_str());
    return true;
  }
  // The iterator belongs to the live depository and cannot be used on the copy, so it becomes a
  // position: for depots a, b, c, removing b gives 1, and the copy's element 1 is erased.
  const int index = static_cast<int>(found - depots.begin());
  return _change_depository(depository, _file_by_usage(usage), [&](Depository& changed) {
    changed.mutable_depots()->erase(changed.mutable_depots()->begin() + index);
    return true;
  });
}

// Drops each occurrence of the name in each depot's list: [x, y, x] without x becomes [y]. The
// record is saved even if no list held the name.
bool pipeline_file_storage::remove_dependency(Usage usage, const std::string& depot_name) {
  WriterLockGuard guard(lock);
  return _change_depository(_depository_by_usage(usage), _file_by_usage(usage), [&](Depository& depository) {
    for (auto& depot : *depository.mutable_depots()) {
      auto* list = depot.mutable_depends_on();
      list->erase(std::remove(list->begin(), list->end(), depot_name), list->end());
    }
    return true;
  });
}

// Changes memory only; next.json keeps its content until a later saved change of the prepared
// build. The parameter is the method's own copy, so swapping with it leaves the caller's object
// alone.
void pipeline_file_storage::set_next_depository(Depository depository) {
  WriterLockGuard guard(lock);
  next_depository.Swap(&depository);
}

}  // namespace qorv::pipeline
