#pragma once
// The engine of the update pipeline: the installed build (CURRENT) and the build being prepared
// (NEXT) in the pipeline storage, the update check, the depot downloads from ABSENT to PRESENT,
// the feature configuration of a new build, and the update status with its two observers.
//
// Always owned through a shared reference (create_pipeline_impl); the download groups reach it
// only weakly, through a relay of the part that made them (the update check's implements the
// check's sink, the depot road's the depots'), which `_stop` retires, so a report of a cancelled
// group or of a check from before a stop changes nothing. Each update check has a relay of its
// own, retired by the next check, so a report of an earlier check never answers a later one. When
// the owners let go of it, the reports
// of its jobs, background jobs and timer still running end first and later ones do nothing, so it
// ends on the owner's thread, with the process still whole (an owner may end its process at once).
//
// Locking: one reader-writer lock, a private member of the engine's shared state (engine_state),
// taken by the engine alone. Public operations that change state take it as writer for their whole
// run, queries as reader; operations whose names begin with an underscore (the engine's and its
// parts') expect the caller to hold the writer lock and never lock. The status and depot-info observers are
// called with the writer lock held and must not call back into the pipeline's locking operations;
// they are not called from the destructor.
// Work that may block for long (the key refresh, the depot polls) runs on the background queue
// without the lock and takes it only to hand its result over. Lock order: the pipeline's lock,
// then a group's, then the keymaster's, then the storage's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common_protocol/updates.pb.h"
#include "filesystem/path.h"
#include "pipeline/cache_manager.h"
#include "pipeline/check/check_sink.h"
#include "pipeline/download/depot_sink.h"
#include "pipeline/periodic_update_timer.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/pipeline_constants.h"
#include "pipeline/pipeline_storage.h"
#include "pipeline/storage_error.h"
#include "qorv_downloader/Downloader.h"
#include "utils/threading/rw_lock.h"

namespace qorv::pipeline {

class keymaster;

// The end of an update-details request, as the details group reports it.
using update_details_result = details_result;

class background_queue;
class engine_state;
class feature_reader;
class key_refresh;
class update_check;
class depot_road;

class pipeline_impl : public std::enable_shared_from_this<pipeline_impl> {
 public:
  using Channel = qorv::protocol::updates::Channel;
  using DownloadContext = qorv::protocol::updates::Depot_DownloadContext;
  using DepotState = qorv::protocol::updates::Depot_State;
  using Status = qorv::protocol::updates::Status;
  using State = qorv::protocol::updates::Status_State;
  using Depot = qorv::protocol::updates::Depot;
  using DepotInfo = qorv::protocol::updates::Depot_Info;
  using DepotList = qorv::protocol::updates::DepotList;
  using Depository = qorv::protocol::updates::Depository;
  using Usage = qorv::protocol::updates::Depot_Usage;
  using PeriodicCheck = qorv::protocol::updates::PeriodicCheck;
  using FeatureConfig = qorv::protocol::updates::FeatureConfig;
  using FeatureItem = qorv::protocol::updates::FeatureConfig_Item;
  using RegionCondition = qorv::protocol::updates::RegionCondition;
  using status_callback_t = std::function<void(const Status&)>;
  using depot_info_callback_t = std::function<void(const DepotInfo&)>;

  // The engine is a facade over its parts (src/), each owning its fields: the shared state
  // (engine_state, the status's only writer, moved by the road's table), the background queue
  // (background_queue), the key refresh (key_refresh), the depot road (depot_road), the update
  // check (update_check) and the feature reader (feature_reader). It makes them and hands each
  // what it needs of the others at construction; none of them includes this header. Its public
  // operations take the lock and forward to the part whose work they start (the facade forwards
  // to them one to one); the life cycle is the engine's own. The download groups report to the part that made them, through
  // its relay (engine_relay.h), never through the facade; the facade's operations named after
  // those reports make them directly (no relay judges them), as a test drives the engine.
  // The builder is apart: pipeline_impl_builder (pipeline_impl_builder.h) makes the data folder,
  // storage and downloader of an engine and hands them to create_pipeline_impl (below the class).

  // ======== Life cycle, status and shared state (pipeline_impl.cpp) ========

  // Use create_pipeline_impl; the constructor needs the shared owner before it returns.
  // Throws std::runtime_error "Invalid downloader", "Invalid storage", "Invalid keymaster" or
  // "Invalid configuration", checked in that order.
  pipeline_impl(std::shared_ptr<const pipeline_configuration> configuration, std::shared_ptr<pipeline_storage> storage,
                std::shared_ptr<qorv::downloader::Downloader> downloader, std::uint32_t check_interval_seconds,
                std::string machine_identifier);
  // Stops the pipeline. Background jobs hold it only weakly, so a queued one never delays this.
  ~pipeline_impl();

  void start();                                      // W
  void stop();                                       // W
  void restart();                                    // W: _stop, the storage prepared again, _start
  void purge();                                      // W
  bool change_status(State expected, State state, const std::string& message = {});  // W
  Status get_status();                               // R
  std::shared_ptr<pipeline_storage> get_storage();   // -
  std::shared_ptr<const pipeline_configuration> get_configuration();  // -
  void set_status_callback(status_callback_t callback);               // W
  void set_depot_info_callback(depot_info_callback_t callback);       // W
  // Runs fn while nothing of the engine runs (W): its state and the storage's memory hold still.
  void while_still(const std::function<void()>& fn);
  // Every job's reports (download_sink.h):
  void set_error(std::int32_t code, const std::string& message);  // W
  std::shared_ptr<ireporting_handler> get_reporting_handler();     // R


 private:

  friend std::shared_ptr<pipeline_impl> create_pipeline_impl(std::shared_ptr<const pipeline_configuration>,
                                                             std::shared_ptr<pipeline_storage>,
                                                             std::shared_ptr<qorv::downloader::Downloader>,
                                                             std::uint32_t, std::string);
  void _start();
  void _stop();

  // ======== The update check: its channel, details and keys (pipeline_impl_check.cpp, forwarding to
  // engine/update_check) ========

 public:
  std::int32_t check_for_updates();                  // W: the state afterwards
  void enable_update(bool enabled, bool reset);      // W
  bool is_update_enabled();                          // R
  void set_download_automatically(bool value);       // W
  PeriodicCheck get_periodic_check();                // R
  void notify_protection_keys_used();                // W
  Channel get_channel();                             // R
  bool set_channel(const Channel& channel);          // W
  // The check's reports (check_sink.h):
  void on_update_check_result(const update_check_result& result);      // W
  void on_update_details_result(const update_details_result& result);  // W
  bool take_details(details_result& details);                          // W: _take_details

  // ======== Depots: requests, downloads, checks, unpacking, readiness (pipeline_impl_depots.cpp,
  // forwarding to engine/depot_road) ========

 public:
  std::int32_t download_updates();                   // W: the state afterwards
  void check_update_ready();                         // W
  DepotInfo download_depot(const std::string& name);  // W
  bool is_automatic_install_ready();                 // R
  Depository get_current_depository();               // R
  Depository get_next_depository();                  // R
  Depot get_depot(const std::string& build_id, const std::string& depot_name);  // R
  // The depots' reports (depot_sink.h):
  void on_depot_downloaded(const DownloadContext& context, const depot_temporary_file& file);  // W: _process_depot
  void remove_from_cache(const std::string& mac);                                              // W
  bool set_depot_state(const DownloadContext& context, DepotState from, DepotState to);        // W
  void set_progress(std::int32_t type, float percent, float rate, std::uint64_t done, std::uint64_t total);  // W
  void set_retry_countdown(std::int32_t code, std::uint32_t seconds_left);                     // W

 private:
  // ======== Members, in declaration order ========

  // The configuration, storage, report gate and status with its observers (the status's only
  // writer, moved by the road's table), and the engine's lock: its operations take it, nobody else
  // (while_still for a caller that needs the engine to hold still).
  const std::unique_ptr<engine_state> shared_;
  // Posts the parts' background work; each job holds the engine while it runs.
  const std::unique_ptr<background_queue> jobs_;
  // The feature reader: nothing of its own, it reads the shared state.
  const std::unique_ptr<feature_reader> features_;

  // Set at construction, never changed (the parts take them too).
  qorv::filesystem::path base_folder;
  // The configuration's opened data folder (data_folder_of): the cache, the temporaries, the
  // depots and the build channels are reached through it.
  std::shared_ptr<const qorv::filesystem::folder_handle> data_folder;
  periodic_update_timer periodic_timer;  // locks itself; its settings change under the engine's lock
  std::shared_ptr<keymaster> keys;  // locks itself; taken after the engine's lock
  std::shared_ptr<qorv::downloader::Downloader> downloader;

  // The parts, each owning its fields, made in this order, each handed what it needs of those
  // before it. The key refresh: its group and relay; it tells the depot road when it is over.
  std::unique_ptr<key_refresh> refresh_;
  // The depot road: the capsule group and its relay, the cache, the temporaries, the uncached
  // depots, the poll and the depots that wait for keys.
  std::unique_ptr<depot_road> depots_;
  // The update check: its groups and their relays, the offered build, its deadline, the machine
  // identifier.
  std::unique_ptr<update_check> check_;

  // Guarded by the engine's lock.
  bool started = false;
  bool update_enabled = true;
};

// Builds the engine in a shared reference, the owners' reference: its last release waits for the
// reports still running (see above). The constructor's errors pass through.
std::shared_ptr<pipeline_impl> create_pipeline_impl(std::shared_ptr<const pipeline_configuration> configuration,
                                                    std::shared_ptr<pipeline_storage> storage,
                                                    std::shared_ptr<qorv::downloader::Downloader> downloader,
                                                    std::uint32_t check_interval_seconds,
                                                    std::string machine_identifier);

// For tests that hold a group's report between its relay and the pipeline's lock: called on the
// reporting thread with the report's name (the sink's operation) and the relay it came through
// (a download_sink, and the part's sink), before the operation runs. An empty hook (the
// default) holds nothing.
using report_hook = std::function<void(const char* report, const std::shared_ptr<download_sink>& relay)>;
void set_report_hook(report_hook hook);

}  // namespace qorv::pipeline
