#pragma once
// The router endpoint "updates": the suite's update service offered as paths under "/updates".
//
// Made only through create_updates_endpoint and always owned through std::shared_ptr. Route
// handlers run on the endpoint's message queue (router workers); construction, registration and
// destruction run on the owner's thread. The destructor must not run on a worker of
// `sync_launchables_queue`, whose jobs it waits for.
//
// This build carries the construction and the complete route table. The update pipeline is not
// part of it, so every handler that works on the pipeline, the installer or the device-ownership
// store answers NOT_READY (-7); the plug-in installer uses the endpoint only as the updater proxy's
// template of routes and never registers or starts it.

#include <memory>
#include <string>

#include "router/endpoint_base.h"
#include "router/message_queue.h"
#include "util/reference_counter.h"

namespace qorv::concurrent {
class DpQueue;
}

namespace qorv::updates {

// The run-time type name that handlers of a destroyed endpoint report.
extern const char* const UPDATES_ENDPOINT_TYPE_NAME;  // "class qorv::updates::updates_endpoint_impl"

class updates_endpoint_impl : public router::endpoint_base {
 public:
  explicit updates_endpoint_impl(std::shared_ptr<router::message_queue> queue);
  ~updates_endpoint_impl() override;

  // Declares the routes in their fixed order. Throws std::bad_weak_ptr when the endpoint is not
  // owned by a std::shared_ptr. "/updates/device_ownership" is declared only while the flag
  // "device_cross_support_enabled" (default true) is on.
  void register_routes() override;

  // Handlers, one per route (the GET, SET and REMOVE of one path share theirs).
  router::request::status on_info(router::request_ptr request);
  router::request::status on_next_info(router::request_ptr request);
  router::request::status on_status(router::request_ptr request);
  router::request::status on_reset(router::request_ptr request);
  router::request::status on_restart_now(router::request_ptr request);
  router::request::status on_purge(router::request_ptr request);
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

 private:
  using member_handler = router::request::status (updates_endpoint_impl::*)(router::request_ptr);
  // A handler that reaches the endpoint through a weak reference.
  router::request_handler bind(member_handler handler);

  std::shared_ptr<concurrent::DpQueue> sync_launchables_queue_;
  util::reference_counter pending_jobs_;
};

}  // namespace qorv::updates
