/*
 * Answers key lookups from a map that its user fills directly, and says keys are missing while
 * that map is empty. The other queries give a value-initialised answer, so code that strays to
 * them gets empty data or false, not an error. prepare does nothing; the one order that matters is
 * to put a key in before it is asked for.
 */
#pragma once
// A read-only pipeline storage that holds only keys: what the capsule unpacker asks of its storage.
// Shared by the capsule tests and the capsule benchmark.

#include <map>
#include <string>

#include "pipeline/pipeline_read_only_storage.h"
#include "pipeline/storage_error.h"

namespace qorv::pipeline {

class fake_key_storage : public pipeline_read_only_storage {
 public:
  // Looked up by the map's key, not by the name inside the Key, so whoever fills it keeps the two
  // in step. No lock guards it: fill it before other threads read.
  std::map<std::string, Key> keys;

  void prepare() override {}
  DepositoryInfo get_depository_info(Usage) override { return {}; }
  Depository get_depository(Usage) override { return {}; }
  Depository get_depository_by_build_id(const std::string&) override { return {}; }
  Depot get_depot(const std::string&, const std::string&) override { return {}; }
  DepotList get_depots_info_by_state(const std::string&, DepotState, bool) override { return {}; }
  DepotList get_depots_info(const std::string&, bool) override { return {}; }
  std::vector<Depot> get_depots_by_state(const std::string&, DepotState) override { return {}; }
  std::vector<Depot> get_depots(const std::string&) override { return {}; }
  DepotState get_depot_state(const std::string&, const std::string&) override { return {}; }
  DepotInfo get_depot_info(const std::string&, const std::string&, bool) override { return {}; }
  Channel get_channel_configuration() override { return {}; }
  PeriodicCheck get_periodic_check_configuration() override { return {}; }
  std::string get_build_id(Usage) override { return {}; }
  std::string get_region(Usage) override { return {}; }
  bool is_local_depots_version_equal(const std::string&) override { return false; }
  bool is_local_depots_version_newer(const std::string&) override { return false; }
  Key get_key(const std::string& name) override {
    // find, not operator[], which would add an empty Key for an unknown name and so turn
    // are_keys_json_missing false.
    auto it = keys.find(name);
    if (it == keys.end()) throw key_not_found("Key " + name + " not found");
    return it->second;
  }
  bool are_keys_json_missing() override { return keys.empty(); }
};

}  // namespace qorv::pipeline
