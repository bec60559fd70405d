#pragma once
// The query half of the update pipeline's state store: the current and next depositories, the
// channel, the periodic-check settings, the offline depot archive's version and the content keys.
//
// Held through a shared reference by the pipeline and by readers that must not change the state
// (the capsule reader takes keys from it). Every operation may be called from any thread; each
// takes the store's one lock for its whole run (see pipeline_file_storage).

#include <cstdint>
#include <string>
#include <vector>

#include "common_protocol/updates.pb.h"

namespace qorv::pipeline {

class pipeline_read_only_storage {
 public:
  using Depository = qorv::protocol::updates::Depository;
  using DepositoryInfo = qorv::protocol::updates::DepositoryInfo;
  using Depot = qorv::protocol::updates::Depot;
  using DepotInfo = qorv::protocol::updates::Depot::Info;
  using DepotList = qorv::protocol::updates::DepotList;
  using DepotState = qorv::protocol::updates::Depot::State;
  using Usage = qorv::protocol::updates::Depot::Usage;
  using Channel = qorv::protocol::updates::Channel;
  using PeriodicCheck = qorv::protocol::updates::PeriodicCheck;
  using Key = qorv::protocol::updates::Key;

  virtual ~pipeline_read_only_storage() = default;

  // Loads current.json, next.json, keys.json and groups.json; a missing or broken file leaves
  // that part empty. Throws only qorv::filesystem::filesystem_error when the folder cannot be
  // probed at all.
  virtual void prepare() = 0;

  // By usage: CURRENT (1) or NEXT (2); any other value throws pipeline_file_storage_exception
  // "Unsupported depository usage".
  virtual DepositoryInfo get_depository_info(Usage usage) = 0;
  virtual Depository get_depository(Usage usage) = 0;

  // By build id (current first, then next): an unknown id throws pipeline_file_storage_exception
  // "Unknown depository : <id>", an unknown depot "<name> : unknown depot in <id>".
  virtual Depository get_depository_by_build_id(const std::string& build_id) = 0;
  virtual Depot get_depot(const std::string& build_id, const std::string& depot_name) = 0;
  virtual DepotList get_depots_info_by_state(const std::string& build_id, DepotState state,
                                             bool with_files) = 0;
  virtual DepotList get_depots_info(const std::string& build_id, bool with_files) = 0;
  virtual std::vector<Depot> get_depots_by_state(const std::string& build_id, DepotState state) = 0;
  virtual std::vector<Depot> get_depots(const std::string& build_id) = 0;
  virtual DepotState get_depot_state(const std::string& build_id, const std::string& depot_name) = 0;
  virtual DepotInfo get_depot_info(const std::string& build_id, const std::string& depot_name,
                                   bool with_files) = 0;

  // Read from their files on every call; never throw. The channel is always a valid one: a
  // non-empty name and one of the configured hosts.
  virtual Channel get_channel_configuration() = 0;
  // Nothing stored (no file, an empty one): both switches on. A switch the file leaves out is off. A
  // file that is there and cannot be read (damaged, past its bound, not a regular file): both
  // switches off, logged, and the file left as it is, so that no default turns on what it may
  // have turned off.
  virtual PeriodicCheck get_periodic_check_configuration() = 0;

  virtual std::string get_build_id(Usage usage) = 0;
  virtual std::string get_region(Usage usage) = 0;

  // An offline depot archive (a folder holding "depots.zip", or the archive itself) against the
  // current depository's version. Any problem with the archive answers false.
  virtual bool is_local_depots_version_equal(const std::string& path) = 0;
  virtual bool is_local_depots_version_newer(const std::string& path) = 0;

  // Throws key_not_found "Key <name> not found"; names are case-sensitive.
  virtual Key get_key(const std::string& name) = 0;
  // The one key format capsules are opened with: a key of another version is of no use to any build.
  static constexpr std::uint32_t capsule_key_version = 1;
  // Whether the keys have to be fetched again: true when none are loaded and keys.json offers none.
  virtual bool are_keys_json_missing() = 0;
};

}  // namespace qorv::pipeline
