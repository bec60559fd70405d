#pragma once
// The router endpoint "updates": the suite's update service offered as paths under "/updates".
//
// Made only through create_updates_endpoint and always owned through std::shared_ptr. It builds
// and owns one update pipeline. Route handlers run on the endpoint's message queue (router
// workers); construction, registration and destruction run on the owner's thread. The destructor
// must not run on the worker of `sync_launchables_queue`, whose jobs it waits for.
//
// The pipeline reports status and depot changes on whatever thread changed them, with its own
// lock held; the endpoint only queues them there. One background job at a time sends the queued
// broadcasts, in the order of the changes, and runs the supported-devices refresh that a
// FEATURE_KEYS_AVAILABLE status asks for, outside the pipeline's lock. Those jobs reach the
// endpoint through a weak reference and do nothing once it is gone.
//
// Lock order: the endpoint's mutex (held by its life-cycle hooks), then the pipeline's lock.
// Nothing under the pipeline's lock takes the endpoint's mutex or holds the endpoint.
//
// The installer and the device-ownership store come from the process-wide slot of
// installer_services.h; without one the handlers answer as for an absent installer.
//
//   auto endpoint = qorv::updates::create_updates_endpoint(nullptr);
//   qorv::router::register_endpoint(endpoint);   // then start the router

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common_protocol/updates.pb.h"
#include "router/endpoint_base.h"
#include "router/message_queue.h"
#include "utils/threading/util_reference_counter.h"

namespace qorv::concurrent {
class DpQueue;
}

namespace qorv::pipeline {
class pipeline;
class ireporting_handler;
struct pipeline_configuration;
}  // namespace qorv::pipeline

namespace qorv::updates {

// The run-time type name that handlers of a destroyed endpoint report.
extern const char* const UPDATES_ENDPOINT_TYPE_NAME;  // "class qorv::updates::updates_endpoint_impl"

// Changes the pipeline configuration before the pipeline is built from it: for hosts and tests
// that need their own update hosts, folders or keys. Empty for the product's own settings.
using configuration_adjuster = std::function<void(pipeline::pipeline_configuration&)>;

class updates_endpoint_impl : public router::endpoint_base {
 public:
  // Builds the pipeline; its failure ("Can't create pipeline", the builder's errors) leaves the
  // constructor.
  explicit updates_endpoint_impl(std::shared_ptr<router::message_queue> queue, configuration_adjuster adjust = {});
  ~updates_endpoint_impl() override;

  // Declares the routes in their fixed order. Throws std::bad_weak_ptr when the endpoint is not
  // owned by a std::shared_ptr. "/updates/device_ownership" is declared only while the flag
  // "device_cross_support_enabled" (default true) is on.
  void register_routes() override;
  // Clears stale reboot markers, loads the device-ownership store, attaches the observers, starts
  // the pipeline and refreshes the supported-devices file.
  void on_will_start() override;
  void on_will_stop() override;

  // Handlers, one per route (the GET, SET and REMOVE of one path share theirs).
  router::request::status on_info(router::request_ptr request);
  router::request::status on_next_info(router::request_ptr request);
  router::request::status on_status(router::request_ptr request);
  router::request::status on_reset(router::request_ptr request);
  // Without an installer: NOT_READY (-7) "Installer is not available", the state unchanged.
  router::request::status on_restart_now(router::request_ptr request);
  router::request::status on_purge(router::request_ptr request);
  // GET answers host, name and access groups, never the password. SET stores the trimmed name and
  // refuses one that is not pipeline::is_channel_name (empty, past 64 characters or outside
  // [a-z0-9_]) with -1 and a text that says so.
  router::request::status on_channel(router::request_ptr request);
  router::request::status on_periodic_check(router::request_ptr request);
  router::request::status on_enable(router::request_ptr request);
  router::request::status on_check_now(router::request_ptr request);
  router::request::status on_download(router::request_ptr request);
  router::request::status on_depots(router::request_ptr request);
  router::request::status on_next_depots(router::request_ptr request);
  router::request::status on_depot_info(router::request_ptr request);
  router::request::status on_install(router::request_ptr request);
  router::request::status on_next_depot_info_changed(router::request_ptr request);
  router::request::status on_depot_info_changed(router::request_ptr request);
  router::request::status on_depot_content(router::request_ptr request);
  router::request::status on_pipeline_to_local(router::request_ptr request);
  router::request::status on_reboot_needed(router::request_ptr request);
  router::request::status on_auto_update_needed(router::request_ptr request);
  router::request::status on_agent_started(router::request_ptr request);
  router::request::status on_depot_reinstall(router::request_ptr request);
  // Relays a valid PluginInstallerStatus, unchanged, as the broadcast
  // "/updates/plugin_installer_status_changed"; anything else fails with -1 "Invalid payload".
  router::request::status on_plugin_installer_status(router::request_ptr request);
  router::request::status on_device_ownership(router::request_ptr request);

  // True while a firmware update tool ("Velmorix.exe" or "Velmorix34.exe") runs.
  static bool is_firmware_update_running();

  // The endpoint's pipeline, for hosts and tests that steer it directly.
  pipeline::pipeline& get_pipeline() { return *pipeline_; }

 private:
  using member_handler = router::request::status (updates_endpoint_impl::*)(router::request_ptr);
  // A handler that reaches the endpoint through a weak reference.
  router::request_handler bind(member_handler handler);
  std::weak_ptr<updates_endpoint_impl> weak_self();

  // One queued change: a status (with the devices refresh it asks for) or a depot's info.
  struct pending_broadcast {
    bool is_status = false;
    bool refresh_devices = false;
    qorv::protocol::updates::Status status;
    qorv::protocol::updates::Depot::Info depot_info;
  };
  // The changes the pipeline reported, waiting to go out. The pipeline's observers hold this and
  // only a weak reference to the endpoint, which they never lock: holding the endpoint there, they
  // could drop its last reference and run its destructor (which takes the endpoint's mutex) under
  // the pipeline's lock, while starting the endpoint takes the two the other way round.
  struct broadcast_queue {
    std::mutex mutex;
    std::deque<pending_broadcast> entries;  // guarded by mutex
    bool sending = false;                   // guarded by mutex: a job is posted or running
  };
  // Called by the pipeline's observers, with the pipeline's lock held: queues the change and posts
  // the sending job when none runs.
  static void queue_broadcast(const std::shared_ptr<broadcast_queue>& queue,
                              const std::weak_ptr<updates_endpoint_impl>& weak, pending_broadcast entry);
  // Sends every queued change in order; runs on one background worker at a time.
  static void send_queued_broadcasts(const std::shared_ptr<broadcast_queue>& queue,
                                     const std::weak_ptr<updates_endpoint_impl>& weak);
  void send_one(const pending_broadcast& entry);

  void refresh_supported_devices();
  // Queues the launchables on "updater-sync-launchables"; the job answers `request` (when still
  // open) after they ran. `after` runs last, on the same worker.
  router::request::status queue_launchables(const router::request_ptr& request,
                                            const std::shared_ptr<std::vector<std::function<void(bool)>>>& launchables,
                                            const char* cancelled_line, std::function<void()> after);
  // Installs `depot` on the "updater-sync-launchables" worker once the machine-wide installation
  // lock is free (waiting a bounded time, never on a router worker), then runs its launchables
  // there and answers `request`.
  router::request::status install_when_free(const router::request_ptr& request,
                                            const qorv::protocol::updates::Depot& depot);
  void install_updates(bool is_automatic);
  // UPDATE_INSTALLING -> UPDATER_ERROR after an installation that did not start.
  void end_failed_install();

  std::shared_ptr<pipeline::ireporting_handler> reporting_handler_;
  std::unique_ptr<pipeline::pipeline> pipeline_;
  std::shared_ptr<concurrent::DpQueue> sync_launchables_queue_;
  util::reference_counter pending_jobs_;
  std::atomic<bool> stopping_{false};  // set when the endpoint stops: waits for the lock give up

  const std::shared_ptr<broadcast_queue> broadcasts_ = std::make_shared<broadcast_queue>();
};

}  // namespace qorv::updates
