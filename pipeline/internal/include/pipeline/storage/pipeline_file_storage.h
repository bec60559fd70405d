#pragma once
// The pipeline's state store kept in JSON files in the configuration's data folder:
// "current.json", "next.json" (the two depositories), "groups.json" (access groups), "keys.json"
// (content keys), "pipeline.json" (channel) and "periodic_check.json". Depositories, groups and
// keys are cached in memory from prepare() on; the channel and the periodic settings are read
// from their files on every call.
//
// Made by the pipeline builder and shared with the keymaster, the periodic timer and the capsule
// reader. Thread-safe: one non-recursive reader-writer lock, taken once per operation for its
// whole run (the file writes included), so it is always the innermost lock of a caller.
// Every file is replaced atomically (a new file, flushed to disk, renamed over the old one), so
// a crash leaves either the previous or the new content.
//
//   auto storage = std::make_shared<pipeline_file_storage>(configuration);
//   storage->prepare();
//   storage->fixup_depot_states(Depot::CURRENT); storage->fill_region(Depot::CURRENT);
//   storage->fixup_depot_states(Depot::NEXT);    storage->fill_region(Depot::NEXT);

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/access_group_info.h"
#include "pipeline/pipeline_storage.h"
#include "pipeline/storage/country_region.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

class pipeline_file_storage : public pipeline_storage {
 public:
  explicit pipeline_file_storage(std::shared_ptr<const pipeline_configuration> configuration,
                                 country_region_source country_region = read_user_country_region);
  ~pipeline_file_storage() override = default;
  pipeline_file_storage(const pipeline_file_storage&) = delete;
  pipeline_file_storage& operator=(const pipeline_file_storage&) = delete;

  void prepare() override;
  bool installed_record_unreadable() override;
  bool groups_unreadable() override;
  DepositoryInfo get_depository_info(Usage usage) override;
  Depository get_depository(Usage usage) override;
  Depository get_depository_by_build_id(const std::string& build_id) override;
  Depot get_depot(const std::string& build_id, const std::string& depot_name) override;
  DepotList get_depots_info_by_state(const std::string& build_id, DepotState state, bool with_files) override;
  DepotList get_depots_info(const std::string& build_id, bool with_files) override;
  std::vector<Depot> get_depots_by_state(const std::string& build_id, DepotState state) override;
  std::vector<Depot> get_depots(const std::string& build_id) override;
  DepotState get_depot_state(const std::string& build_id, const std::string& depot_name) override;
  DepotInfo get_depot_info(const std::string& build_id, const std::string& depot_name, bool with_files) override;
  Channel get_channel_configuration() override;
  Channel get_stored_channel(bool& stored_unreadable) override;
  PeriodicCheck get_periodic_check_configuration() override;
  std::string get_build_id(Usage usage) override;
  std::string get_region(Usage usage) override;
  bool is_local_depots_version_equal(const std::string& path) override;
  bool is_local_depots_version_newer(const std::string& path) override;
  Key get_key(const std::string& name) override;
  bool are_keys_json_missing() override;

  bool clear_depository(Usage usage) override;
  bool promote_next_to_current() override;
  bool save_next_depository(const Depository& depository) override;
  bool set_depot_state(const std::string& build_id, const std::string& depot_name, DepotState expected,
                       DepotState state) override;
  bool set_all_depot_states(Usage usage, DepotState state) override;
  bool update_depot(const DownloadContext& context) override;
  std::string get_capsule_key(const std::string& build_id, const std::string& depot_name) override;
  bool set_capsule_key(const std::string& build_id, const std::string& depot_name,
                       const std::string& key_name) override;
  std::set<std::string> get_unproven_keys() override;
  bool add_unproven_keys(const std::set<std::string>& names) override;
  bool remove_unproven_keys(const std::set<std::string>& names) override;
  void fixup_depot_states(Usage usage) override;
  bool fill_region(Usage usage) override;
  bool remove_depot(Usage usage, const std::string& depot_name) override;
  bool remove_dependency(Usage usage, const std::string& depot_name) override;
  void set_next_depository(Depository depository) override;
  Depository read_installed_depository() override;
  bool set_channel_configuration(const Channel& channel) override;
  bool set_periodic_check_configuration(const PeriodicCheck& settings) override;
  bool add_keys(const AccessGroup& group) override;
  keys_stored merge_keys(const AccessGroup& group) override;
  bool clear_keys() override;
  bool retain_keys(const std::set<std::string>& names) override;
  std::size_t key_count() override;
  bool remove_key(const std::string& name) override;
  access_group_info get_build_application_group(const std::string& build_id) override;
  bool set_build_group(const std::string& build_id, const std::string& uuid) override;
  std::string get_build_group(const std::string& build_id) override;
  bool set_application_group(access_group_info group) override;
  access_group_info get_application_group(const std::string& uuid) override;
  bool remove_build_group(const std::string& build_id) override;
  bool retain_build_groups(const std::set<std::string>& build_ids) override;
  std::map<std::string, uint64_t> get_additional_groups() override;
  bool set_additional_groups(std::map<std::string, uint64_t> groups) override;
  access_group_info get_additional_group(const std::string& uuid) override;
  bool add_additional_group(const std::string& uuid) override;
  bool remove_additional_group(const std::string& uuid) override;
  bool update_additional_group(access_group_info group) override;
  bool set_additional_group_last_modified(const std::string& uuid, uint64_t last_modified) override;
  bool set_application_group_last_modified(const std::string& uuid, uint64_t last_modified) override;

  // The "version" of "offline.json" in the archive ("depots.zip" inside `path` when it is a
  // folder); empty on any failure. Throws qorv::filesystem::filesystem_error only when the path
  // cannot be probed.
  static std::string get_local_depots_version(const std::string& path);

  using group_map = std::map<std::string, access_group_info>;

 private:
  // A stored key and its lines in keys.json, printed once when it is stored: a document then costs
  // the store's text, not a print of every key.
  struct stored_key {
    Key key;
    std::string printed;
  };
  using key_map = std::unordered_map<std::string, stored_key>;
  using digest_map = std::map<std::string, std::string>;
  // build id -> depot name -> the key its capsule named.
  using capsule_key_map = std::map<std::string, std::map<std::string, std::string>>;

  // The caller holds `lock` for all of these.
  // The record at `path`; empty when it is missing or cannot be read, and then `unreadable` says
  // which. A record written while depots carried their capsule's key ("capsuleKey") gives those
  // keys to `capsule_keys_found`, when given.
  Depository _load_depository(const std::string& path, bool& unreadable,
                              capsule_key_map* capsule_keys_found = nullptr) const;
  // Reads capsule_keys.json, then takes in the keys that records of the installed and the prepared
  // build still carry (written before the keys had a file of their own), writing the file when
  // that adds any.
  void _load_capsule_keys(const capsule_key_map& found_in_records);
  void _load_unproven_keys();
  bool _save_unproven_keys(std::set<std::string> names);
  // Writes `kept`, only its entries of the installed and the prepared build; memory is the caller's.
  bool _save_capsule_keys(capsule_key_map& kept) const;
  bool _save_depository(const Depository& depository, const std::string& path) const;
  Depository& _depository_by_usage(Usage usage);
  Depository& _depository_by_build_id(const std::string& build_id);
  std::string _file_by_usage(Usage usage) const;
  std::string _file_by_build_id(const std::string& build_id) const;
  // Applies `change` to a copy of the selected depository and takes the copy only once its file
  // is written; `change` answers false to leave everything as it was.
  template <typename Change>
  bool _change_depository(Depository& depository, const std::string& file, Change change);
  // Moves an unreadable next.json aside ("next.json.unreadable-<time>-<random>") before anything is
  // written at its name; false (logged, the entry left as it is) when it cannot be moved.
  bool _keep_next_aside();
  // Reads groups.json into the three maps, all or nothing: a missing or empty file is no groups,
  // one that is there and cannot be read leaves them empty and sets groups_unknown.
  void _load_groups();
  // Writes the three maps; refused while groups_unknown unless no build is installed or prepared
  // (there is then no build's group to lose), and then the file is known again.
  bool _save_groups(const std::map<std::string, std::string>& build, const group_map& application,
                    const group_map& additional);
  // The keys of `group` that would be stored (new or replacing), by name, after the merge rules.
  std::map<std::string, Key> _keys_to_store(const AccessGroup& group) const;
  void _load_keys();
  // Writes keys.json, with `digests` in it, for the store made of `kept` and `added` (which
  // replaces a kept key of its name), then the digests' copy in key_digests.json (a failure of the
  // copy is logged only); past_bound when that store breaks the store's bounds,
  // not_written when keys.json could not be written. Memory is the caller's.
  keys_stored _save_keys(const std::vector<const stored_key*>& kept, const std::vector<stored_key>& added,
                         const digest_map& digests) const;
  std::string _path(const char* file_name) const;

  // The configuration's opened data folder (data_folder_of), held for every state file.
  const std::shared_ptr<const qorv::filesystem::folder_handle> data_folder;
  utils::threading::RWLock lock;
  Depository current_depository;
  Depository next_depository;
  // current.json was there but could not be read at prepare (installed_record_unreadable).
  bool current_unreadable = false;
  // next.json was there but could not be read at prepare, and is not yet kept aside.
  bool next_unreadable = false;
  key_map keys;
  // The SHA-256 of every version-1 key stored, and of those a keys.json that could not be read held
  // (kept in keys.json with the keys, and copied to key_digests.json for a keys.json that cannot be
  // read later): while a name has a digest, only the bytes it was known with are taken under it.
  // Without keys.json and without its digests, no key is taken.
  digest_map key_digests;
  bool keys_unverifiable = false;
  // key_digests.json was needed (keys.json holds no digests or cannot be read), was there and could
  // not be read: the names it pins are unknown, so no key is
  // taken, removed or kept back, and the file is not written, until it is removed (or clear_keys).
  bool digests_unreadable = false;
  // groups.json was there but could not be read (groups_unreadable).
  bool groups_unknown = false;
  std::map<std::string, std::string> build_groups;
  capsule_key_map capsule_keys;
  std::set<std::string> unproven_keys;
  group_map application_groups;
  group_map additional_groups;
  const std::string current_channel_key;
  country_region_source country_region;
};

// Logs and reports (crash-report event "pipeline_storage") an access group left out for its uuid.
void log_and_report_invalid_uuid(const std::string& uuid);

}  // namespace qorv::pipeline
