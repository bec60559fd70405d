#pragma once
// The changing half of the update pipeline's state store, over the query half.
//
// Every changing operation keeps memory and its state file in step: it answers true when the
// change is both in memory and on disk. When the file cannot be written (or the record cannot be
// printed) the failure is logged, memory keeps its previous state and the answer is false, so a
// later restart never brings back a state that callers did not see. Operations whose answer
// already had a meaning (a compare-and-set, a look-up) answer false for that case too.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pipeline/access_group_info.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/pipeline_read_only_storage.h"

namespace qorv::pipeline {

// The key store's bounds. Key documents are unsigned and what they add stays, so the store is
// bounded in keys and in the bytes of keys.json (a quarter of a state file's read bound: a store
// the pipeline wrote always reads back); a key's name is an identifier of at most key_name_max_bytes
// of [A-Za-z0-9._-], and a key's name and material together hold at most key_max_bytes.
inline constexpr std::size_t key_store_max_keys = 10000;
inline constexpr std::size_t key_store_max_bytes = std::size_t{16} << 20;
inline constexpr std::size_t key_name_max_bytes = 64;
inline constexpr std::size_t key_max_bytes = 4096;
// The most keys one key document may hold: what a document adds stays in the key store, so a
// document past this, or with a key past the store's rules (above), is refused (the keymaster and
// the download's budget of a key document go by it). A document that would take the store past
// its bounds is refused too, and every key that no file of the installed or next build names is
// forgotten with every stamp, so that only what the servers still send comes back.
inline constexpr int key_document_max_keys = 1000;
static_assert(key_store_max_keys == 10 * key_document_max_keys);
// Whether `name` may name a key.
bool is_key_name(const std::string& name);

// An update channel's name enters every address of the update documents; 64 characters name any
// channel the servers publish and keep the address far from its bound.
inline constexpr std::size_t channel_name_max_bytes = 64;
// Whether `name` may name an update channel: 1 to channel_name_max_bytes of [a-z0-9_].
bool is_channel_name(const std::string& name);

// What storing a key document came to.
enum class keys_stored {
  yes,          // merged, in memory and on disk
  past_bound,   // the merged store would pass key_store_max_keys or key_store_max_bytes, or a key
                // breaks the rules above: nothing changed
  not_written,  // the file could not be written: nothing changed
};

class pipeline_storage : public pipeline_read_only_storage {
 public:
  using AccessGroup = qorv::protocol::updates::AccessGroup;
  using DownloadContext = qorv::protocol::updates::Depot::DownloadContext;

  explicit pipeline_storage(std::shared_ptr<const pipeline_configuration> configuration)
      : configuration(std::move(configuration)) {}
  ~pipeline_storage() override = default;

  // Usage CURRENT or NEXT; any other value throws "Unsupported depository usage" (none of these
  // falls back to NEXT: a stray usage must not wipe the build being prepared).
  virtual bool clear_depository(Usage usage) = 0;
  // current := next, then next := empty; next.json is emptied only once current.json is written.
  virtual bool promote_next_to_current() = 0;
  // Whether the installed build's record was there but could not be read (damaged, past its
  // bound, not a regular file): the installed build is then unknown, not absent, and no offered
  // build may be taken for newer than it until a build is promoted over it.
  virtual bool installed_record_unreadable() { return false; }
  // Whether the access groups' file was there but could not be read (not JSON or not their form,
  // past its bound, not a regular file): no group is then known, and none is written over the file,
  // until it reads again (each call reads it again) or, with no build installed or prepared, a
  // write replaces it. The installed and the prepared build's groups are in it and no answer gives
  // them again.
  virtual bool groups_unreadable() { return false; }
  // The channel as get_channel_configuration gives it, with `stored_unreadable` telling whether
  // the stored channel was there but could not be read (damaged, past its bound, not a regular
  // file, a channel record that is none): the default channel then stands in for one somebody
  // chose, and no build may be taken for older than the installed one on it.
  virtual Channel get_stored_channel(bool& stored_unreadable) {
    stored_unreadable = false;
    return get_channel_configuration();
  }
  virtual bool save_next_depository(const Depository& depository) = 0;
  // Compare-and-set: false when the depot is not in `expected` (nothing written) or on failure.
  virtual bool set_depot_state(const std::string& build_id, const std::string& depot_name,
                               DepotState expected, DepotState state) = 0;
  virtual bool set_all_depot_states(Usage usage, DepotState state) = 0;
  // Takes the download's local folder and file list (replacing the list) into its depot.
  virtual bool update_depot(const DownloadContext& context) = 0;
  // The key that the depot's capsule named when it was last unpacked: kept beside the key store
  // (capsule_keys.json) while its build is the installed or the prepared one, since no unpacked
  // file names it. Empty when none is known.
  virtual std::string get_capsule_key(const std::string& /*build_id*/, const std::string& /*depot_name*/) { return {}; }
  // Records it, dropping those of builds neither installed nor prepared; false (nothing changed)
  // when the file cannot be written or `key_name` is no key name.
  virtual bool set_capsule_key(const std::string& /*build_id*/, const std::string& /*depot_name*/,
                               const std::string& /*key_name*/) {
    return false;
  }
  // Keys a document brought that the store lacked and that no signed capsule has yet opened or
  // refused, kept (unproven_keys.json) so that a proof cut short by a stop or a failed download is
  // taken up again after a restart. Empty when none is known.
  virtual std::set<std::string> get_unproven_keys() { return {}; }
  // Adds or removes names; false (nothing changed) when the file cannot be written.
  virtual bool add_unproven_keys(const std::set<std::string>& /*names*/) { return false; }
  virtual bool remove_unproven_keys(const std::set<std::string>& /*names*/) { return false; }
  // After a restart: interrupted downloads become REQUESTED again, INVALID becomes ABSENT.
  // Memory only; the next save of that depository writes it.
  virtual void fixup_depot_states(Usage usage) = 0;
  // An empty CURRENT region gets the user's country code, an empty NEXT region CURRENT's.
  virtual bool fill_region(Usage usage) = 0;
  virtual bool remove_depot(Usage usage, const std::string& depot_name) = 0;
  virtual bool remove_dependency(Usage usage, const std::string& depot_name) = 0;
  // Memory only.
  virtual void set_next_depository(Depository depository) = 0;
  // The installed depository as its file holds it now (another process on the machine may have
  // installed a build since this storage loaded it); what is held in memory does not change.
  virtual Depository read_installed_depository() { return get_depository(qorv::protocol::updates::Depot::CURRENT); }

  // Stores get_valid_channel of the channel. A name that is neither empty (the default channel) nor
  // is_channel_name is refused: false, nothing stored.
  virtual bool set_channel_configuration(const Channel& channel) = 0;
  virtual bool set_periodic_check_configuration(const PeriodicCheck& settings) = 0;

  // Merges the group's keys (a key older than the stored one of its name is skipped).
  virtual bool add_keys(const AccessGroup& group) = 0;
  // add_keys, telling a document past the store's bounds from a write that failed.
  virtual keys_stored merge_keys(const AccessGroup& group) {
    return add_keys(group) ? keys_stored::yes : keys_stored::not_written;
  }
  virtual bool clear_keys() = 0;
  // Keeps only the keys of the listed names (one write).
  virtual bool retain_keys(const std::set<std::string>& names) = 0;
  // How many keys the store holds.
  virtual std::size_t key_count() = 0;
  // Removes the key of that name, if any; false when the store could not be written.
  virtual bool remove_key(const std::string& name) = 0;

  // Access groups. Only valid uuids (32 hex digits, dashes ignored) are stored; an invalid one is
  // logged, reported and refused (false).
  virtual access_group_info get_build_application_group(const std::string& build_id) = 0;
  virtual bool set_build_group(const std::string& build_id, const std::string& uuid) = 0;
  virtual std::string get_build_group(const std::string& build_id) = 0;
  virtual bool set_application_group(access_group_info group) = 0;
  virtual access_group_info get_application_group(const std::string& uuid) = 0;
  virtual bool remove_build_group(const std::string& build_id) = 0;
  // Keeps the build groups of the listed builds only, and the application groups they name: the
  // details of every build offered leave one of each.
  virtual bool retain_build_groups(const std::set<std::string>& build_ids) = 0;
  virtual std::map<std::string, uint64_t> get_additional_groups() = 0;
  // Replaces all additional groups; invalid uuids among them are left out (and reported).
  virtual bool set_additional_groups(std::map<std::string, uint64_t> groups) = 0;
  // Throws group_not_found "Can't find access group <uuid>".
  virtual access_group_info get_additional_group(const std::string& uuid) = 0;
  virtual bool add_additional_group(const std::string& uuid) = 0;
  virtual bool remove_additional_group(const std::string& uuid) = 0;
  virtual bool update_additional_group(access_group_info group) = 0;
  // False when the group is absent (nothing written) or on failure.
  virtual bool set_additional_group_last_modified(const std::string& uuid, uint64_t last_modified) = 0;
  virtual bool set_application_group_last_modified(const std::string& uuid, uint64_t last_modified) = 0;

  // The repair of fixup_depot_states, on any depository.
  void fixup_depository_depot_states(Depository& depository) const;
  // The channel with an empty name replaced by the default name and a host outside the
  // configured list (exact comparison) replaced by the default host.
  Channel get_valid_channel(const Channel& channel) const;

 protected:
  std::shared_ptr<const pipeline_configuration> configuration;
};

}  // namespace qorv::pipeline
