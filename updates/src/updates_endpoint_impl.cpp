// The router endpoint "updates": its routes and handlers.
#include "updates/updates_endpoint_impl.h"

#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <stdexcept>

#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "concurrent/dp_queue.h"
#include "constants/feature_flags.h"
#include "constants/update_routes.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_configuration.h"
#include "pipeline/pipeline_storage.h"
#include "pipeline/reporting_handler.h"
#include "protocol/devices.pb.h"
#include "protocol/integrations.pb.h"
#include "router/router.h"
#include "router/router_watchdog.h"
#include "crash_reporting/report.h"
#include "configuration/application.h"
#include "updates/installer_services.h"
#include "updates/npi_helper.h"
#include "updates/reboot_markers.h"
#include "updates/updates_endpoint.h"
#include "qorv_util/feature_flags_loader.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::updates {

namespace routes = qorv::constants::routes;
namespace pu = qorv::protocol::updates;
using router::request;
using router::request_ptr;
// Route answers carry the envelope's result codes.
using Result = qorv::protocol::Result;

const char* const UPDATES_ENDPOINT_TYPE_NAME = "class qorv::updates::updates_endpoint_impl";

namespace {

// A single worker keeps installations and launchables from running beside each other.
constexpr uint64_t SYNC_LAUNCHABLES_WORKERS = 1;
constexpr uint64_t SYNC_LAUNCHABLES_LIMIT = 100000;

const char* const UPDATE_DISABLED = "Update is disabled!";
const char* const INVALID_VERB = "Invalid verb";
const char* const CHANNEL_NAME_REFUSED = "A channel name is 1 to 64 characters of a-z, 0-9 and _";
static_assert(pipeline::channel_name_max_bytes == 64, "the refusal's text names the bound");

// An empty message of the payload type, handed over when a route is declared. Routes without a
// payload type pass nullptr instead.
template <class T>
std::shared_ptr<google::protobuf::Message> prototype() {
  return std::make_shared<T>();
}

// A missing flag store counts as on, the same as the default for an unset flag. Route
// registration, start and stop each ask again.
bool device_cross_support_enabled() {
  auto* store = util::feature_flags::features::instance();
  return store == nullptr || store->is_enabled(qorv::constants::feature_flags::device_cross_support_enabled, true);
}

// Error reports of the pipeline as crash-report events: informational (0) and error (2).
class reporting_handler final : public pipeline::ireporting_handler {
 public:
  void report_info(const std::string& category, const std::string& text) override {
    crash_reporting::simple_event_text(static_cast<crash_reporting::level_t>(0), category.c_str(), text);
  }
  void report_error(const std::string& category, const std::string& text) override {
    crash_reporting::simple_event_text(static_cast<crash_reporting::level_t>(2), category.c_str(), text);
  }
};

// A number outside the enum gives an empty name, so the error text of on_check_now then ends in
// "()".
std::string state_name(int32_t state) {
  if (!pu::Status_State_IsValid(state)) return std::string();
  return pu::Status_State_Name(static_cast<pu::Status_State>(state));
}

// One entry per depot, in the depository's order.
pu::DepotList depot_list(const pu::Depository& depository, bool with_files) {
  pu::DepotList list;
  for (const auto& depot : depository.depots()) {
    auto* info = list.add_depot();
    info->set_name(depot.name());
    info->set_state(depot.state());
    info->set_local_folder(depot.local_folder());
    // The build id belongs to the depository and is repeated on each entry, so a single entry
    // tells which build it is part of.
    info->set_build_id(depository.build_id());
    if (with_files) info->mutable_files()->CopyFrom(depot.files());
  }
  return list;
}

}  // namespace

std::shared_ptr<router::endpoint_base> create_updates_endpoint(std::shared_ptr<router::message_queue> queue) {
  return std::make_shared<updates_endpoint_impl>(std::move(queue));
}

std::shared_ptr<router::endpoint_base> create_updates_endpoint(std::shared_ptr<router::message_queue> queue,
                                                               configuration_adjuster adjust) {
  return std::make_shared<updates_endpoint_impl>(std::move(queue), std::move(adjust));
}

// The reporting handler is made in the initializer list because the configuration built in the
// body already needs it. The pipeline is built here but not started; that waits for on_will_start.
updates_endpoint_impl::updates_endpoint_impl(std::shared_ptr<router::message_queue> queue, configuration_adjuster adjust)
    : router::endpoint_base("updates", std::move(queue)), reporting_handler_(std::make_shared<reporting_handler>()) {
  auto configuration =
      configuration::application::create_pipeline_configuration(reporting_handler_, nullptr, std::string(), std::string());
  // Must come before create_pipeline, since the pipeline is built from the adjusted values. A null
  // configuration skips the adjuster and goes on to create_pipeline.
  if (adjust && configuration) adjust(*configuration);
  pipeline_ = std::make_unique<pipeline::pipeline>(pipeline::create_pipeline(configuration));
  sync_launchables_queue_ =
      std::make_shared<concurrent::DpQueue>("updater-sync-launchables", SYNC_LAUNCHABLES_WORKERS, SYNC_LAUNCHABLES_LIMIT);
}

// The order matters. The stop flag goes first, so that a job waiting for the installation lock
// gives up; then the counted jobs are awaited, and after them the queue goes. The pipeline
// follows, because those jobs may still use it, and the reporting handler that the pipeline was
// configured with goes last.
updates_endpoint_impl::~updates_endpoint_impl() {
  stopping_ = true;
  pending_jobs_.wait_for_zero();
  sync_launchables_queue_.reset();
  pipeline_.reset();
  reporting_handler_.reset();
}

// The base class hands out a pointer to endpoint_base; the static cast holds because this object
// is an updates_endpoint_impl. It needs an owning shared_ptr, so it cannot be used in the
// constructor.
std::weak_ptr<updates_endpoint_impl> updates_endpoint_impl::weak_self() {
  return std::static_pointer_cast<updates_endpoint_impl>(shared_from_this());
}

// The router keeps the returned function, so a strong reference in it would keep the endpoint
// alive for as long as its routes exist. The lock taken for each call holds the endpoint until the
// handler returns.
router::request_handler updates_endpoint_impl::bind(member_handler handler) {
  std::weak_ptr<updates_endpoint_impl> weak = weak_self();
  return [weak, handler](request_ptr request) -> request::status {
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
  // One handler serves GET, SET and REMOVE, so it has to tell the verbs apart itself. on_channel
  // and on_periodic_check answer REMOVE with "Invalid verb".
  register_get_set_remove(routes::updates_channel, bind(&self::on_channel), prototype<pu::Channel>());
  register_get_set_remove(routes::updates_periodic_check, bind(&self::on_periodic_check), prototype<pu::PeriodicCheck>());
  register_set_handler(routes::updates_enable, bind(&self::on_enable), prototype<pu::EnableUpdate>());
  register_set_handler(routes::updates_check_now, bind(&self::on_check_now), nullptr);
  register_set_handler(routes::updates_download, bind(&self::on_download), nullptr);
  register_get_handler(routes::updates_depots, bind(&self::on_depots), nullptr);
  register_get_handler(routes::updates_next_depots, bind(&self::on_next_depots), nullptr);
  register_get_set_remove(routes::updates_depot_info, bind(&self::on_depot_info), prototype<pu::Depot::Info>());
  register_set_handler(routes::updates_install, bind(&self::on_install), prototype<pu::InstallUpdate>());
  // The endpoint listens to its own broadcasts. A changed depot of the next build travels from the
  // pipeline's observer through the queue and send_one to the router, and comes back as
  // on_next_depot_info_changed, which calls check_update_ready outside the pipeline's lock.
  register_subscription(routes::updates_next_depot_info, bind(&self::on_next_depot_info_changed));
  register_subscription(routes::updates_depot_info, bind(&self::on_depot_info_changed));
  register_get_handler(routes::updates_depot_content, bind(&self::on_depot_content), prototype<pu::ContentRequest>());
  register_get_handler(routes::updates_pipeline, bind(&self::on_pipeline_to_local), prototype<pu::ContentRequest>());
  register_get_handler(routes::updates_reboot_needed, bind(&self::on_reboot_needed), prototype<pu::PackageNameList>());
  register_get_handler(routes::updates_auto_update_needed, bind(&self::on_auto_update_needed), nullptr);
  // These are the paths the endpoint sends on itself; some of them are also declared above as GET
  // or SET routes with the same name.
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
  // With the flag off the path does not exist, so requests for it do not reach
  // on_device_ownership.
  if (device_cross_support_enabled()) {
    register_get_set_remove(routes::updates_device_ownership, bind(&self::on_device_ownership),
                            prototype<qorv::protocol::devices::DeviceOwnership>());
  }
}

// Life cycle.

void updates_endpoint_impl::on_will_start() {
  router::watchdog_scope scope("updates_endpoint_impl::on_will_start", "<");
  reboot_markers::clear_if_rebooted();
  if (device_cross_support_enabled()) {
    // The installer slot may be empty, in which case the endpoint starts without ownership data.
    if (auto installer = installer_instance()) installer->load_device_ownership(false);
  }
  std::weak_ptr<updates_endpoint_impl> weak = weak_self();
  // The observers reach the queue, never the endpoint itself (see broadcast_queue).
  pipeline_->set_status_callback([queue = broadcasts_, weak](const pu::Status& status) {
    pending_broadcast entry;
    entry.is_status = true;
    // The refresh may wait on a mutex shared with other processes: never here, under the
    // pipeline's lock, but on the job, before the status goes out.
    entry.refresh_devices = status.state() == pu::Status::FEATURE_KEYS_AVAILABLE;
    entry.status = status;
    queue_broadcast(queue, weak, std::move(entry));
  });
  pipeline_->set_depot_info_callback([queue = broadcasts_, weak](const pu::Depot::Info& info) {
    pending_broadcast entry;
    entry.depot_info = info;
    queue_broadcast(queue, weak, std::move(entry));
  });
  // Both observers are attached by now, so changes reported while the pipeline starts are queued
  // instead of lost.
  pipeline_->start();
  // Called directly on the starting thread, not through the broadcast job, so starting can take as
  // long as the wait for the devices file's mutex.
  refresh_supported_devices();
}

void updates_endpoint_impl::on_will_stop() {
  // Set before the pipeline stops, so that an installation still waiting for its lock gives up
  // instead of beginning during the shutdown.
  stopping_ = true;
  if (device_cross_support_enabled()) {
    if (auto installer = installer_instance()) installer->unload_device_ownership();
  }
  pipeline_->stop();
}

void updates_endpoint_impl::refresh_supported_devices() {
  npi_helper::update_supported_devices_json(pipeline_->get_storage());
}

// Observers and their broadcasts.

void updates_endpoint_impl::queue_broadcast(const std::shared_ptr<broadcast_queue>& queue,
                                            const std::weak_ptr<updates_endpoint_impl>& weak, pending_broadcast entry) {
  {
    std::lock_guard lock(queue->mutex);
    queue->entries.push_back(std::move(entry));
    if (queue->sending) return;  // the running job takes it
    // Set under the same lock as the push, so two threads reporting at once cannot both post a
    // job.
    queue->sending = true;
  }
  // Sent also when the queue discards the job at shutdown, as a subscriber may be waiting.
  const bool posted = concurrent::dpAsync([queue, weak](bool) { send_queued_broadcasts(queue, weak); });
  // No job will come to reset the flag. Left at true, it would make later changes pile up unsent,
  // so the queue is emptied and the next change tries to post again.
  if (!posted) {
    std::lock_guard lock(queue->mutex);
    queue->entries.clear();
    queue->sending = false;
  }
}

void updates_endpoint_impl::send_queued_broadcasts(const std::shared_ptr<broadcast_queue>& queue,
                                                   const std::weak_ptr<updates_endpoint_impl>& weak) {
  // The endpoint is held only while one change goes out: while changes keep coming, it may still
  // go away between two of them.
  for (;;) {
    // Taken before the queue's mutex and declared outside its block, so if this turns out to be
    // the last reference, the endpoint's destructor runs after that mutex is released.
    auto self = weak.lock();
    pending_broadcast entry;
    {
      std::lock_guard lock(queue->mutex);
      if (!self) queue->entries.clear();  // nobody left to send them
      if (queue->entries.empty()) {
        // Cleared under the same lock as the check for an empty queue. A change added just after
        // sees false and posts a new job; with a gap between the two steps it could be left
        // waiting with no job to send it.
        queue->sending = false;
        return;
      }
      entry = std::move(queue->entries.front());
      queue->entries.pop_front();
    }
    // A failing broadcast must not end the loop: sending would stay true, and neither the queued
    // changes nor later ones would go out.
    try {
      self->send_one(entry);
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("updates_endpoint_impl: broadcast of a pipeline change failed: %s\n", e.what());
    }
  }
}

void updates_endpoint_impl::send_one(const pending_broadcast& entry) {
  if (entry.is_status) {
    // Done before the broadcast, so a subscriber that reacts to the status by reading the devices
    // file meets the outcome of this refresh.
    if (entry.refresh_devices) refresh_supported_devices();
    router::send_broadcast(routes::updates_status, &entry.status, router::completion_callback());
    return;
  }
  const auto& info = entry.depot_info;
  // The build id picks the route, compared with the depositories as they are at sending time. With
  // current build A and next build B, a change of A goes out as depot info, one of B as next depot
  // info, and one of C is dropped. If both hold the same id, the current build wins.
  if (info.build_id() == pipeline_->get_current_depository().build_id()) {
    router::send_broadcast(routes::updates_depot_info, &info, router::completion_callback());
  } else if (info.build_id() == pipeline_->get_next_depository().build_id()) {
    router::send_broadcast(routes::updates_next_depot_info, &info, router::completion_callback());
  }
}

// Handlers reading and steering the pipeline.

request::status updates_endpoint_impl::on_info(request_ptr request) {
  return request->complete(pipeline_->get_current_depository());
}

request::status updates_endpoint_impl::on_next_info(request_ptr request) {
  return request->complete(pipeline_->get_next_depository());
}

request::status updates_endpoint_impl::on_status(request_ptr request) {
  return request->complete(pipeline_->get_status());
}

// The refresh follows the restart so that it reads the storage as the restarted pipeline has it.
// Both run before the answer, so the caller hears back when they are done.
request::status updates_endpoint_impl::on_reset(request_ptr request) {
  pipeline_->restart();
  refresh_supported_devices();
  return request->complete();
}

// Works like on_reset, with the devices file refreshed from what the purge left in the storage.
request::status updates_endpoint_impl::on_purge(request_ptr request) {
  pipeline_->purge();
  refresh_supported_devices();
  return request->complete();
}

request::status updates_endpoint_impl::on_channel(request_ptr request) {
  // The stored channel without its password, which stays with the pipeline: any process on the
  // router may ask, and every subscriber sees the broadcast.
  const auto stored_channel = [this] {
    const pu::Channel stored = pipeline_->get_channel();
    pu::Channel shown;
    shown.set_pipeline_host(stored.pipeline_host());
    shown.set_name(stored.name());
    shown.mutable_access_groups()->CopyFrom(stored.access_groups());
    return shown;
  };
  // Answers from the reduced copy; completing with get_channel() directly would send the password
  // along.
  if (request->is_get()) return request->complete(stored_channel());
  if (request->is_set()) {
    pu::Channel channel;
    // Throws on a payload that does not parse, unlike unpack_payload, whose false the handler has
    // to answer itself.
    request->unpack_payload_or_throw(channel);
    // The check sees the trimmed name: " beta_1 " passes as "beta_1", while "Beta" is refused for
    // its capital letter and a name of 65 characters for its length.
    const std::string name = utils::string::trim(channel.name());
    if (!pipeline::is_channel_name(name)) {
      if (name.size() > pipeline::channel_name_max_bytes)
        QORV_LOG_ERROR("Channel name of %zu characters is too long! (At most %zu)\n", name.size(),
                       pipeline::channel_name_max_bytes);
      else
        QORV_LOG_ERROR("Channel contains invalid characters! (Only use a-z, 0-9, _)\n");
      // Both causes get the same answer; the log line above tells them apart.
      return request->complete_with_error(Result::INVALID_ARG, CHANNEL_NAME_REFUSED);
    }
    // The check ran on a separate copy, so the trimmed name has to be put back or the spaces would
    // be passed to the pipeline.
    channel.set_name(name);
    if (!pipeline_->set_channel(channel))
      return request->complete_with_error(Result::FAULTED, "The channel could not be stored");
    // What the pipeline kept, not what the client sent (it keeps its own host, for one).
    const pu::Channel kept = stored_channel();
    router::send_broadcast(routes::updates_channel, &kept, router::completion_callback());
    return request->complete();
  }
  return request->complete_with_error(Result::INVALID_ARG, INVALID_VERB);
}

// Reading works while updates are disabled; changing is refused with UNAUTHORIZED.
request::status updates_endpoint_impl::on_periodic_check(request_ptr request) {
  if (request->is_get()) return request->complete(pipeline_->get_periodic_check());
  if (request->is_set()) {
    if (!pipeline_->is_update_enabled()) return request->complete_with_error(Result::UNAUTHORIZED, UPDATE_DISABLED);
    pu::PeriodicCheck periodic;
    request->unpack_payload_or_throw(periodic);
    // The one field taken from the payload. Anything else the client sent is ignored, and the
    // broadcast below carries the pipeline's own values.
    pipeline_->set_download_automatically(periodic.download_automatically());
    const pu::PeriodicCheck now = pipeline_->get_periodic_check();
    router::send_broadcast(routes::updates_periodic_check, &now, router::completion_callback());
    return request->complete();
  }
  return request->complete_with_error(Result::INVALID_ARG, INVALID_VERB);
}

// Does not ask is_update_enabled first, since a disabled update could then not be enabled again
// through this route.
request::status updates_endpoint_impl::on_enable(request_ptr request) {
  pu::EnableUpdate enable;
  if (!request->unpack_payload(enable)) return request->complete_with_error(Result::INVALID_ARG, "Invalid Payload");
  pipeline_->enable_update(enable.enabled(), enable.reset_to_defaults());
  // Read back after the switch, so subscribers get the settings now in force, including those that
  // reset_to_defaults may have changed.
  const pu::PeriodicCheck now = pipeline_->get_periodic_check();
  router::send_broadcast(routes::updates_periodic_check, &now, router::completion_callback());
  return request->complete();
}

request::status updates_endpoint_impl::on_check_now(request_ptr request) {
  if (!pipeline_->is_update_enabled()) return request->complete_with_error(Result::UNAUTHORIZED, UPDATE_DISABLED);
  // The returned state decides the answer: CHECKING_FOR_UPDATES is success, and another state is
  // named in the error, for example "(UPDATE_DOWNLOADING)".
  const int32_t state = pipeline_->check_for_updates();
  if (state == pu::Status::CHECKING_FOR_UPDATES) return request->complete();
  return request->complete_with_error(Result::FAULTED, "Pipeline is not in a valid state (" + state_name(state) + ")");
}

request::status updates_endpoint_impl::on_download(request_ptr request) {
  if (!pipeline_->is_update_enabled()) return request->complete_with_error(Result::UNAUTHORIZED, UPDATE_DISABLED);
  // Success means that the pipeline is in the downloading state, not that the download has
  // finished; later states reach clients through the status broadcast.
  if (pipeline_->download_updates() == pu::Status::UPDATE_DOWNLOADING) return request->complete();
  return request->complete_with_error(Result::FAULTED, "Pipeline is not in a valid state!");
}

// Leaves out the file lists, which on_next_depots includes for the next build.
request::status updates_endpoint_impl::on_depots(request_ptr request) {
  return request->complete(depot_list(pipeline_->get_current_depository(), false));
}

request::status updates_endpoint_impl::on_next_depots(request_ptr request) {
  return request->complete(depot_list(pipeline_->get_next_depository(), true));
}

// The payload is not read: the broadcast serves as a signal, and the pipeline checks its own
// depots.
request::status updates_endpoint_impl::on_next_depot_info_changed(request_ptr request) {
  pipeline_->check_update_ready();
  return request->complete();
}

request::status updates_endpoint_impl::on_reboot_needed(request_ptr request) {
  pu::PackageNameList asked;
  request->unpack_payload_or_throw(asked);
  google::protobuf::BoolValue answer;
  // Answered from the registry markers, without asking the pipeline or the installer. An empty
  // list of names gives false.
  answer.set_value(reboot_markers::is_reboot_needed_for(asked));
  return request->complete(answer);
}

request::status updates_endpoint_impl::on_auto_update_needed(request_ptr request) {
  google::protobuf::BoolValue answer;
  // Reports readiness and starts nothing; the caller decides what follows.
  answer.set_value(pipeline_->is_automatic_install_ready());
  return request->complete(answer);
}

request::status updates_endpoint_impl::on_agent_started(request_ptr request) {
  QORV_LOG_INFO("Received notification that agent is started!\n");
  pipeline_->notify_protection_keys_used();
  return request->complete();
}

request::status updates_endpoint_impl::on_plugin_installer_status(request_ptr request) {
  qorv::protocol::integrations::PluginInstallerStatus status;
  // Unpacking doubles as the validity check, so a payload that does not parse is not broadcast.
  if (!request->unpack_payload(status)) return request->complete_with_error(Result::INVALID_ARG, "Invalid payload");
  router::send_broadcast(routes::updates_plugin_installer_status_changed, &status, router::completion_callback());
  return request->complete();
}

request::status updates_endpoint_impl::on_device_ownership(request_ptr request) {
  qorv::protocol::devices::DeviceOwnership ownership;
  // A GET needs the payload too, because its model_id says which device is asked about. REMOVE is
  // routed here as well and is refused by the verb check below.
  if (!request->unpack_payload(ownership)) return request->complete_with_error(Result::INVALID_ARG, "Invalid Payload");
  if (!request->is_get() && !request->is_set()) return request->complete_with_error(Result::INVALID_ARG, INVALID_VERB);
  auto installer = installer_instance();
  if (!installer) return request->complete_with_error(Result::NOT_READY, "Device ownership store is not available");
  if (request->is_get()) {
    // The request's own message is reused as the answer: model_id goes back as it came, and the
    // ownership flag is overwritten with the stored value.
    ownership.set_tovrin_owned(installer->get_device_owner(ownership.model_id()));
    return request->complete(ownership);
  }
  // Changes the store first; the write that follows puts it on disk, and its result decides the
  // answer.
  installer->set_device_owner(ownership.model_id(), ownership.tovrin_owned());
  if (installer->write_device_ownership()) return request->complete();
  return request->complete_with_error(Result::FAULTED, "Failed to write device ownership");
}

}  // namespace qorv::updates
