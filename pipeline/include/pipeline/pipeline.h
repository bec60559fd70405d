#pragma once
// The update pipeline as its users see it: one call builds it from the pipeline configuration
// (data folder, machine identifier, storage, downloader, engine), and a small value object shares
// the engine and forwards every request to it. Copies share one engine.
//
// Any thread; the engine serialises the operations with its own lock. The status and depot-info
// observers are called on the thread that changed the state, with the engine's lock held: they
// must not call back into the pipeline (post the work elsewhere instead). A report on a downloader
// thread may keep the engine alive for a moment after its last holder lets it go: take the
// observers back (set them empty) before that if they refer to something that goes with the holder.
//
//   auto p = qorv::pipeline::create_pipeline(configuration);
//   p.set_status_callback([](const Status& s) { ... });
//   p.start();
//   p.check_for_updates();

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common_protocol/updates.pb.h"
#include "pipeline/pipeline_configuration.h"

namespace qorv::pipeline {

class pipeline_impl;
class pipeline_storage;

class pipeline {
 public:
  using Status = qorv::protocol::updates::Status;
  using State = qorv::protocol::updates::Status_State;
  using Channel = qorv::protocol::updates::Channel;
  using Depot = qorv::protocol::updates::Depot;
  using DepotInfo = qorv::protocol::updates::Depot_Info;
  using Depository = qorv::protocol::updates::Depository;
  using PeriodicCheck = qorv::protocol::updates::PeriodicCheck;
  using RegionCondition = qorv::protocol::updates::RegionCondition;

  explicit pipeline(std::shared_ptr<pipeline_impl> impl);

  // Updates download automatically and the status is UPDATE_READY.
  bool is_automatic_install_ready();
  // The stored channel with the keymaster's access groups.
  Channel get_channel();
  // The state afterwards (Status.State as int).
  std::int32_t check_for_updates();
  void check_update_ready();
  static bool check_region_valid(const std::string& region, const RegionCondition& condition);
  std::string get_current_build_id();
  Depository get_current_depository();
  DepotInfo download_depot(const std::string& name);
  std::int32_t download_updates();
  void enable_update(bool enabled, bool reset_to_defaults);
  Depot get_depot(const std::string& build_id, const std::string& depot_name);
  std::shared_ptr<pipeline_storage> get_storage();
  bool is_update_enabled();
  // Sets `state` (with `message` as the status's error message) only when the current state is
  // `expected`.
  bool change_status(State expected, State state, const std::string& message = {});
  Depository get_next_depository();
  void notify_protection_keys_used();
  PeriodicCheck get_periodic_check();
  void purge();
  // Stop, reload the storage, start.
  void restart();
  void set_download_automatically(bool value);
  // False when the channel is refused (a name neither empty nor is_channel_name: nothing changes)
  // or cannot be stored.
  bool set_channel(const Channel& channel);
  void set_depot_info_callback(std::function<void(const DepotInfo&)> callback);
  void set_status_callback(std::function<void(const Status&)> callback);
  void start();
  Status get_status();
  void stop();

  // The engine, for tests and the installer library.
  const std::shared_ptr<pipeline_impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<pipeline_impl> impl_;
};

// Throws std::runtime_error "Invalid configuration" for an empty configuration or one whose channel
// name is not is_channel_name, and "Can't create pipeline" when no engine results; the file
// layer's error when the data folder cannot be made.
pipeline create_pipeline(std::shared_ptr<const pipeline_configuration> configuration);

}  // namespace qorv::pipeline
