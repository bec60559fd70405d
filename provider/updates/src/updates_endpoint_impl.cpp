/*
 * Declares the routes of the updates endpoint and answers the requests that arrive on them. The
 * factory makes the endpoint under a shared_ptr, and register_routes then hands the base one entry
 * per route, with a handler wrapped by bind and, where there is a payload, an empty message of its
 * type. A request passes through that wrapper, which takes a strong reference to the endpoint
 * before calling the member function. Only the plug-in installer status handler reads its payload
 * and sends it on as a broadcast; the other handlers complete their request with the same
 * not-ready error. The endpoint must be owned by a shared_ptr before its routes are registered,
 * and its destructor blocks until the pending job count is zero.
 */
#include "updates/updates_endpoint_impl.h"

#include <stdexcept>

#include "common_protocol/updates.pb.h"
#include "concurrent/dp_queue.h"
#include "constants/feature_flags.h"
#include "constants/update_routes.h"
#include "protocol/devices.pb.h"
#include "protocol/integrations.pb.h"
#include "router/router.h"
#include "updates/updates_endpoint.h"
#include "util/feature_flags.h"

namespace qorv::updates {

namespace routes = qorv::constants::routes;
namespace pu = qorv::protocol::updates;
using router::request;
using router::request_ptr;

// A fixed literal rather than typeid, whose text differs between compilers. Renaming the class
// does not change it, so the two must be kept in step by hand.
const char* const UPDATES_ENDPOINT_TYPE_NAME = "class qorv::updates::updates_endpoint_impl";

namespace {

// With one worker, jobs on this queue run one after another, and a job that blocks holds back
// those behind it.
constexpr uint64_t SYNC_LAUNCHABLES_WORKERS = 1;
constexpr uint64_t SYNC_LAUNCHABLES_LIMIT = 100000;
// Kept apart from RESULT_NOT_READY so that a caller can tell a payload that did not unpack (-1)
// from a route that cannot do its work (-7).
constexpr int32_t RESULT_INVALID_ARG = -1;
constexpr int32_t RESULT_NOT_READY = -7;

// Makes a new empty message of type T on each call, typed as the protobuf base class. The three
// registrations that name Depot::Info therefore get three separate objects.
template <class T>
std::shared_ptr<google::protobuf::Message> prototype() {
  return std::make_shared<T>();
}

bool device_cross_support_enabled() {
  auto* store = util::feature_flags::features::instance();
  // Without a feature store the answer is true, the same value that is passed as the default when
  // there is one, so the route is left out only when the store answers false.
  return store == nullptr || store->is_enabled(qorv::constants::feature_flags::device_cross_support_enabled, true);
}

// The pipeline, the installer and the device-ownership store are not in this build.
request::status not_available(const request_ptr& request) {
  // This completes the request, so a handler returns the status as it is and must not complete the
  // request again.
  return request->complete_with_error(RESULT_NOT_READY, "Update pipeline is not available");
}

}  // namespace

std::shared_ptr<router::endpoint_base> create_updates_endpoint(std::shared_ptr<router::message_queue> queue) {
  return std::make_shared<updates_endpoint_impl>(std::move(queue));
}

// The routes cannot be bound here: shared_from_this works only once the shared_ptr that owns the
// object exists, which is after the constructor has returned.
updates_endpoint_impl::updates_endpoint_impl(std::shared_ptr<router::message_queue> queue)
    : router::endpoint_base("updates", std::move(queue)),
      sync_launchables_queue_(std::make_shared<concurrent::DpQueue>("updater-sync-launchables",
                                                                    SYNC_LAUNCHABLES_WORKERS, SYNC_LAUNCHABLES_LIMIT)) {}

updates_endpoint_impl::~updates_endpoint_impl() {
  // Blocks without a time limit. On the queue's only worker it would wait for jobs that this same
  // thread has to finish.
  pending_jobs_.wait_for_zero();
  // Members are destroyed in reverse order of declaration, so pending_jobs_ would go before the
  // queue. Dropping the queue reference here lets go of it while the counter still exists.
  sync_launchables_queue_.reset();
}

// Wraps a member function as a request handler. Capturing a strong pointer instead would keep the
// endpoint alive as long as any copy of the handler exists, and its destructor could not run
// before that.
router::request_handler updates_endpoint_impl::bind(member_handler handler) {
  std::weak_ptr<updates_endpoint_impl> weak =
      std::static_pointer_cast<updates_endpoint_impl>(shared_from_this());
  return [weak, handler](request_ptr request) -> request::status {
    // The strong reference lasts for the whole call, so the endpoint cannot be destroyed while its
    // handler is running.
    auto self = weak.lock();
    if (!self) throw std::runtime_error(std::string("Failed to get strong ptr to:  ") + UPDATES_ENDPOINT_TYPE_NAME);
    return ((*self).*handler)(std::move(request));
  };
}

void updates_endpoint_impl::register_routes() {
  // shared_from_this throws std::bad_weak_ptr for an endpoint not owned by a shared_ptr.
  (void)shared_from_this();
  using self = updates_endpoint_impl;

  register_get_handler(routes::updates_info, bind(&self::on_info), nullptr);
  register_get_handler(routes::updates_next_info, bind(&self::on_next_info), nullptr);
  register_get_handler(routes::updates_status, bind(&self::on_status), nullptr);
  register_set_handler(routes::updates_reset, bind(&self::on_reset), nullptr);
  register_set_handler(routes::updates_restart_now, bind(&self::on_restart_now), nullptr);
  register_set_handler(routes::updates_purge, bind(&self::on_purge), nullptr);
  register_get_set_remove(routes::updates_channel, bind(&self::on_channel), prototype<pu::Channel>());
  register_get_set_remove(routes::updates_periodic_check, bind(&self::on_periodic_check), prototype<pu::PeriodicCheck>());
  register_set_handler(routes::updates_enable, bind(&self::on_enable), prototype<pu::EnableUpdate>());
  register_set_handler(routes::updates_check_now, bind(&self::on_check_now), nullptr);
  register_set_handler(routes::updates_download, bind(&self::on_download), nullptr);
  register_get_handler(routes::updates_depots, bind(&self::on_depots), nullptr);
  register_get_handler(routes::updates_next_depots, bind(&self::on_next_depots), nullptr);
  register_get_set_remove(routes::updates_depot_info, bind(&self::on_depot_info), prototype<pu::Depot::Info>());
  register_set_handler(routes::updates_install, bind(&self::on_install), prototype<pu::InstallUpdate>());
  // The endpoint listens on the same two depot info paths that it declares as broadcasts below. A
  // path may thus appear several times in this table, in different roles.
  register_subscription(routes::updates_next_depot_info, bind(&self::on_next_depot_info_changed));
  register_subscription(routes::updates_depot_info, bind(&self::on_depot_info_changed));
  register_get_handler(routes::updates_depot_content, bind(&self::on_depot_content), prototype<pu::ContentRequest>());
  register_get_handler(routes::updates_pipeline, bind(&self::on_pipeline_to_local), prototype<pu::ContentRequest>());
  register_get_handler(routes::updates_reboot_needed, bind(&self::on_reboot_needed), prototype<pu::PackageNameList>());
  register_get_handler(routes::updates_auto_update_needed, bind(&self::on_auto_update_needed), nullptr);
  register_broadcast(routes::updates_status, prototype<pu::Status>());
  register_broadcast(routes::updates_depot_info, prototype<pu::Depot::Info>());
  register_broadcast(routes::updates_next_depot_info, prototype<pu::Depot::Info>());
  register_broadcast(routes::updates_periodic_check, prototype<pu::PeriodicCheck>());
  register_broadcast(routes::updates_channel, prototype<pu::Channel>());
  register_broadcast(routes::updates_restart_incoming, nullptr);
  register_broadcast(routes::updates_restart_now, nullptr);
  register_broadcast(routes::updates_reboot, nullptr);
  register_subscription(routes::lifecycle_backend_started, bind(&self::on_agent_started));
  register_set_handler(routes::updates_depot_reinstall, bind(&self::on_depot_reinstall), prototype<pu::Depot::Reinstall>());
  register_set_handler(routes::updates_plugin_installer_status, bind(&self::on_plugin_installer_status),
                       prototype<qorv::protocol::integrations::PluginInstallerStatus>());
  register_broadcast(routes::updates_plugin_installer_status_changed,
                     prototype<qorv::protocol::integrations::PluginInstallerStatus>());
  // The flag is read once, during registration. A later change neither adds nor removes the route
  // on this endpoint.
  if (device_cross_support_enabled()) {
    register_get_set_remove(routes::updates_device_ownership, bind(&self::on_device_ownership),
                            prototype<qorv::protocol::devices::DeviceOwnership>());
  }
}

// Unpacks into a local message first, so a payload that fails ends the request before anything is
// broadcast.
request::status updates_endpoint_impl::on_plugin_installer_status(request_ptr request) {
  qorv::protocol::integrations::PluginInstallerStatus status;
  if (!request->unpack_payload(status)) return request->complete_with_error(RESULT_INVALID_ARG, "Invalid payload");
  // The completion callback is empty and the request completes with success right after, so the
  // sender of the status does not learn how the broadcast went.
  router::send_broadcast(routes::updates_plugin_installer_status_changed, &status, router::completion_callback());
  return request->complete();
}

// This and the handlers below do not look at the request: GET, SET and REMOVE of a shared path get
// the same error, whatever the payload holds.
request::status updates_endpoint_impl::on_info(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_next_info(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_status(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_reset(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_restart_now(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_purge(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_channel(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_periodic_check(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_enable(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_check_now(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_download(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_depots(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_next_depots(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_depot_info(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_install(request_ptr request) { return not_available(request); }
// Bound to a subscription, not to a GET or SET route, yet it completes its request with the same
// error.
request::status updates_endpoint_impl::on_next_depot_info_changed(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_depot_info_changed(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_depot_content(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_pipeline_to_local(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_reboot_needed(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_auto_update_needed(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_agent_started(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_depot_reinstall(request_ptr request) { return not_available(request); }
request::status updates_endpoint_impl::on_device_ownership(request_ptr request) { return not_available(request); }

}  // namespace qorv::updates
