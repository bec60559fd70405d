// The handlers of the updates endpoint that work on depots and on the installed software: depot
// information and requests, depot files, installation of present depots, reinstallation, the
// update installation and the restart of the suite's processes.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <streambuf>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common_protocol/message.pb.h"
#include "common_protocol/updates.pb.h"
#include "concurrent/dp_queue.h"
#include "constants/pipeline_names.h"
#include "constants/update_routes.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_storage.h"
#include "resource_access/depot_file.h"
#include "router/router.h"
#include "updates/installer_services.h"
#include "updates/updates_endpoint_impl.h"
#include "qorv_util/installation_lock.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/uri.h"
#include "utils/log.h"

namespace qorv::updates {

namespace routes = qorv::constants::routes;
namespace pu = qorv::protocol::updates;
using router::request;
using router::request_ptr;
// Route answers carry the envelope's result codes.
using Result = qorv::protocol::Result;

namespace {


// How long an installation asked for by a depot broadcast waits, off the router's workers, for
// another installation to end.
constexpr int INSTALLATION_LOCK_WAIT_SECONDS = 300;

// The launchables of a depot's manifest that run again after a restart.
constexpr int32_t UPDATE_BIT = 2;
constexpr uint32_t STOP_PROCESSES_WAIT_MS = 15000;
// Lets the suite's processes see "/updates/restart_incoming" before the installer starts.
constexpr auto RESTART_INCOMING_GRACE = std::chrono::milliseconds(500);

const char* const FIRMWARE_TOOLS[] = {"Velmorix.exe", "Velmorix34.exe"};

// A depot file answered in one reply: the router's frames hold 16 MiB, and the whole text is held
// in memory twice on its way.
constexpr std::size_t MAX_DEPOT_CONTENT_BYTES = 8 * 1024 * 1024;

// Collects what is written up to a limit; one byte more throws std::length_error, which the stream
// passes on with badbit in its exceptions, so that a large file is not read to its end.
class bounded_text : public std::streambuf {
 public:
  explicit bounded_text(std::size_t limit) : limit_(limit) {}
  std::string take() { return std::move(text_); }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (count < 0 || static_cast<std::size_t>(count) > limit_ - text_.size()) throw std::length_error("too large");
    text_.append(data, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    xsputn(&one, 1);
    return c;
  }

 private:
  std::size_t limit_;
  std::string text_;
};

std::string content_type_name(pu::ContentRequest::Type type) {
  return pu::ContentRequest_Type_IsValid(type) ? pu::ContentRequest_Type_Name(type) : std::string();
}

}  // namespace

bool updates_endpoint_impl::is_firmware_update_running() {
  return !util::platform::find_process_ids(std::vector<std::string>(std::begin(FIRMWARE_TOOLS), std::end(FIRMWARE_TOOLS)))
              .empty();
}

request::status updates_endpoint_impl::on_depot_info(request_ptr request) {
  pu::Depot::Info info;
  request->unpack_payload_or_throw(info);
  if (request->is_get()) {
    const pu::Depository depository = pipeline_->get_current_depository();
    for (const auto& depot : depository.depots()) {
      if (depot.name() != info.name()) continue;
      info.set_state(depot.state());
      info.set_local_folder(depot.local_folder());
      info.set_build_id(depository.build_id());
      for (const auto& file : depot.files()) info.add_files(file);
      QORV_LOG_INFO("updates_endpoint_impl::on_depot_info() {depot = %s name = %s state = %d}\n", depot.name().c_str(),
                    info.name().c_str(), static_cast<int>(depot.state()));
      return request->complete(info);
    }
    return request->complete_with_error(Result::INVALID_ARG,
                                        utils::string::format("Could not find depot with name '%s'!", info.name().c_str()));
  }
  if (request->is_set()) {
    pu::Depot::Info requested;
    try {
      requested = pipeline_->download_depot(info.name());
    } catch (const std::out_of_range& e) {
      // No such depot in the installed build: the same answer as the pipeline's empty one.
      QORV_LOG_ERROR("Exception: %s for depot %s\n", e.what(), info.name().c_str());
    }
    if (!requested.name().empty()) return request->complete(requested);
    return request->complete_with_error(Result::INVALID_ARG,
                                        utils::string::format("An error occurred depot with name '%s'!", info.name().c_str()));
  }
  return request->complete_with_error(Result::INVALID_ARG, "Only GET/SET are supported!");
}

request::status updates_endpoint_impl::queue_launchables(const request_ptr& request,
                                                         const std::shared_ptr<std::vector<std::function<void(bool)>>>& launchables,
                                                         const char* cancelled_line, std::function<void()> after) {
  // The count keeps the destructor waiting until the job is gone.
  auto holder = pending_jobs_.make_reference_holder();
  const bool posted = concurrent::dpAsync(sync_launchables_queue_, [holder, launchables, request, cancelled_line,
                                                                    after = std::move(after)](bool cancelled) {
    if (cancelled) {
      QORV_LOG_INFO("%s", cancelled_line);
      if (!request->is_completed()) request->complete();
    }
    for (const auto& launchable : *launchables) {
      try {
        launchable(cancelled);
      } catch (const std::exception& e) {
        QORV_LOG_ERROR("A launchable failed: %s\n", e.what());
      }
    }
    if (after) after();
    if (!request->is_completed()) request->complete();
  });
  if (!posted) {
    // Left open, the request would hold its sender until the watchdog gave up on it.
    return request->complete_with_error(Result::FAULTED, "Could not queue the launchables");
  }
  return request->detach();
}

request::status updates_endpoint_impl::on_depot_info_changed(request_ptr request) {
  pu::Depot::Info info;
  request->unpack_payload_or_throw(info);
  auto installer = installer_instance();
  if (!installer || info.state() != pu::Depot::PRESENT) return request->complete();
  QORV_LOG_INFO("Depot (%s) is now present...Installing it...\n", info.name().c_str());
  const pu::Depot depot = pipeline_->get_depot(info.build_id(), info.name());
  // The installation runs under the machine-wide installation lock. This thread is one the
  // router's queue waits for, so it never waits for the lock: while another installation holds
  // it, the depot is installed on the launchables worker once the lock is free.
  util::installation_lock installing(std::chrono::milliseconds(0), "depot installation on the router");
  if (!installing.held()) return install_when_free(request, depot);
  auto launchables = std::make_shared<std::vector<std::function<void(bool)>>>();
  // A failed installation is logged by the installer; the broadcast itself was delivered.
  (void)installer->install_depot(depot, {}, {}, false, launchables);
  if (launchables->empty()) return request->complete();
  QORV_LOG_INFO("Depot (%s) has launchables to run sequentially and are queued...\n", depot.name().c_str());
  return queue_launchables(request, launchables,
                           "status updates_endpoint_impl::on_depot_info_changed : depot install cancelled.", nullptr);
}

request::status updates_endpoint_impl::install_when_free(const request_ptr& request, const pu::Depot& depot) {
  QORV_LOG_INFO("Depot (%s) waits for another installation to end\n", depot.name().c_str());
  auto holder = pending_jobs_.make_reference_holder();
  std::weak_ptr<updates_endpoint_impl> weak = weak_self();
  const bool posted = concurrent::dpAsync(sync_launchables_queue_, [holder, weak, request, depot](bool cancelled) {
    auto self = weak.lock();
    const auto installer = installer_instance();
    if (cancelled || !self || !installer) {
      QORV_LOG_INFO("status updates_endpoint_impl::on_depot_info_changed : depot install cancelled.");
      if (!request->is_completed()) request->complete();
      return;
    }
    // Short waits, so that a stopping endpoint (whose destructor waits for this job) is not held up.
    std::optional<util::installation_lock> installing;
    for (int waited = 0; waited < INSTALLATION_LOCK_WAIT_SECONDS && !self->stopping_; ++waited) {
      installing.emplace(std::chrono::seconds(1), "depot installation");
      if (installing->held()) break;
      installing.reset();
    }
    if (!installing) {
      // Never installed without the lock; the next broadcast of the depot tries again.
      QORV_LOG_ERROR("Depot (%s) was not installed: the installation lock was not free\n", depot.name().c_str());
      if (!request->is_completed()) request->complete();
      return;
    }
    auto launchables = std::make_shared<std::vector<std::function<void(bool)>>>();
    (void)installer->install_depot(depot, {}, {}, false, launchables);
    installing.reset();
    for (const auto& launchable : *launchables) {
      try {
        launchable(false);
      } catch (const std::exception& e) {
        QORV_LOG_ERROR("A launchable failed: %s\n", e.what());
      }
    }
    if (!request->is_completed()) request->complete();
  });
  if (!posted) return request->complete_with_error(Result::FAULTED, "Could not queue the installation");
  return request->detach();
}

request::status updates_endpoint_impl::on_depot_reinstall(request_ptr request) {
  pu::Depot::Reinstall reinstall;
  request->unpack_payload_or_throw(reinstall);
  // The updater (another process) may have installed a newer build since this pipeline loaded
  // its view: under the machine-wide installation lock the installed build is read again, and
  // only a depot of that build is installed.
  // A router worker never waits for the lock: another installation running is answered at once.
  util::installation_lock installing(std::chrono::milliseconds(0), "reinstall");
  if (!installing.held()) return request->complete_with_error(Result::NOT_READY, "Another installation is running");
  const pu::Depository installed = pipeline_->get_storage()->read_installed_depository();
  if (installed.build_id() != reinstall.build_id()) {
    QORV_LOG_WARN("Reinstall of build %s refused: build %s is installed\n", reinstall.build_id().c_str(),
                  installed.build_id().c_str());
    return request->complete_with_error(Result::NOT_READY, "Build not installed");
  }
  const auto found = std::find_if(installed.depots().begin(), installed.depots().end(),
                                  [&](const pu::Depot& d) { return d.name() == reinstall.name(); });
  if (found == installed.depots().end() || found->state() != pu::Depot::PRESENT)
    return request->complete_with_error(Result::NOT_READY, "Depot not installed");
  const pu::Depot depot = *found;
  const std::map<std::string, std::string> tags(reinstall.custom_tags().begin(), reinstall.custom_tags().end());
  const std::vector<std::string> file_groups(reinstall.file_groups().begin(), reinstall.file_groups().end());
  QORV_LOG_INFO("Depot (%s) is now present...Installing it...\n", reinstall.name().c_str());
  auto launchables = std::make_shared<std::vector<std::function<void(bool)>>>();
  auto installer = installer_instance();
  if (!installer || !installer->install_depot(depot, tags, file_groups, reinstall.skip_launchables(), launchables)) {
    return request->complete_with_error(Result::INVALID_ARG, "Could not resolve tags");
  }
  auto announce_reboot = [installer] {
    if (installer->is_reboot_needed()) router::send_broadcast(routes::updates_reboot, nullptr, router::completion_callback());
  };
  if (launchables->empty()) {
    announce_reboot();
    return request->complete();
  }
  QORV_LOG_INFO("Depot (%s) has launchables to run sequentially and are queued...\n", reinstall.name().c_str());
  return queue_launchables(request, launchables,
                           "status updates_endpoint_impl::on_depot_reinstall : reinstall cancelled.", announce_reboot);
}

request::status updates_endpoint_impl::on_depot_content(request_ptr request) {
  pu::ContentRequest content;
  request->unpack_payload_or_throw(content);
  QORV_LOG_INFO("on_depot_content - processing uri: '%s'; request type: '%s'", content.pipeline_url().c_str(),
                content_type_name(content.type()).c_str());
  const util::pipeline_uri address(content.pipeline_url());
  if (!address.is_valid()) return request->complete_with_error(Result::INVALID_ARG, "Invalid pipeline url");
  if (content.type() != pu::ContentRequest::FILE) {
    QORV_LOG_ERROR("Unknown content type '%s'", content_type_name(content.type()).c_str());
    return request->complete(content);
  }
  try {
    const pu::Depot depot = pipeline_->get_depot(pipeline_->get_current_build_id(), address.pipeline_id());
    resource_access::depot_file file(content.pipeline_url(), pipeline_->get_storage(), depot.local_folder());
    bounded_text text(MAX_DEPOT_CONTENT_BYTES);
    std::ostream bytes(&text);
    bytes.exceptions(std::ios::badbit);
    try {
      file.read(bytes);
    } catch (const std::length_error&) {
      QORV_LOG_ERROR("Depot file %s is larger than one reply may carry\n", content.pipeline_url().c_str());
      return request->complete_with_error(Result::INVALID_ARG, "File is larger than " +
                                                                  std::to_string(MAX_DEPOT_CONTENT_BYTES) + " bytes");
    }
    content.set_content(text.take());
    return request->complete(content);
  } catch (const std::out_of_range& e) {
    QORV_LOG_ERROR("Exception: %s in uri %s ", e.what(), content.pipeline_url().c_str());
    return request->complete_with_error(Result::EXCEPTION, e.what());
  }
}

request::status updates_endpoint_impl::on_pipeline_to_local(request_ptr request) {
  pu::ContentRequest content;
  request->unpack_payload_or_throw(content);
  const util::pipeline_uri address(content.pipeline_url());
  if (!address.is_valid()) {
    QORV_LOG_ERROR("given invalid pipeline url: %s\n", content.pipeline_url().c_str());
    return request->complete_with_error(Result::INVALID_ARG, "invalid pipeline url");
  }
  const pu::Depot depot = pipeline_->get_depot(pipeline_->get_current_build_id(), address.pipeline_id());
  // A rooted path would replace the depot folder when joined: the answer stays inside the depot.
  const std::string inside = address.path();
  const auto relative = inside.find_first_not_of("/\\");
  if (relative == std::string::npos) return request->complete_with_error(Result::NOT_FOUND, std::string());
  const filesystem::path local = filesystem::path(depot.local_folder()) / filesystem::path(inside.substr(relative));
  std::error_code ec;
  if (depot.local_folder().empty() || !filesystem::exists(local, ec) || ec) {
    return request->complete_with_error(Result::NOT_FOUND, std::string());
  }
  content.set_local_url(util::to_poster_uri(local.string()));
  return request->complete(content);
}

request::status updates_endpoint_impl::on_install(request_ptr request) {
  if (!pipeline_->is_update_enabled()) return request->complete_with_error(Result::UNAUTHORIZED, "Update is disabled!");
  if (is_firmware_update_running()) return request->complete_with_error(Result::NOT_READY, "FIRMWARE_UPDATE_IN_PROGRESS");
  if (!pipeline_->change_status(pu::Status::UPDATE_READY, pu::Status::UPDATE_INSTALLING)) {
    return request->complete_with_error(Result::FAULTED, "Unable to validate the current state!");
  }
  QORV_LOG_DEBUG("Queueing up installation of update...\n");
  router::send_broadcast(routes::updates_restart_incoming, nullptr, router::completion_callback());
  std::this_thread::sleep_for(RESTART_INCOMING_GRACE);
  bool is_automatic = false;
  pu::InstallUpdate install;
  if (request->unpack_payload(install)) {
    QORV_LOG_DEBUG("Install update request includes a payload\n");
    is_automatic = install.is_automatic();
  }
  std::weak_ptr<updates_endpoint_impl> weak = weak_self();
  const bool posted = concurrent::dpAsync([weak, is_automatic](bool cancelled) {
    auto self = weak.lock();
    if (!self) return;
    if (cancelled) {
      QORV_LOG_INFO("status updates_endpoint_impl::on_install : Update installation was cancelled.");
      self->end_failed_install();
      return;
    }
    self->install_updates(is_automatic);
  });
  if (!posted) end_failed_install();
  return request->complete();
}

void updates_endpoint_impl::end_failed_install() {
  // Left in UPDATE_INSTALLING the pipeline would refuse every later check for the life of the
  // process; the error state lets the next check start afresh.
  pipeline_->change_status(pu::Status::UPDATE_INSTALLING, pu::Status::UPDATER_ERROR);
}

void updates_endpoint_impl::install_updates(bool is_automatic) {
  try {
    auto installer = installer_instance();
    if (installer && installer->launch_updater_install(is_automatic)) {
      if (auto hook = launch_hook_instance()) hook->on_updater_launched();
      return;
    }
    QORV_LOG_ERROR("Cannot find updater/installer in downloaded packages\n");
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Unknown error while installing the update: %s'\n", e.what());
  }
  end_failed_install();
}

request::status updates_endpoint_impl::on_restart_now(request_ptr request) {
  auto installer = installer_instance();
  if (!installer) return request->complete_with_error(Result::NOT_READY, "Installer is not available");
  if (!pipeline_->change_status(pu::Status::FEATURE_KEYS_AVAILABLE, pu::Status::NO_UPDATES)) {
    return request->complete_with_error(Result::NOT_READY, "Can only restart when we have new feature keys");
  }
  QORV_LOG_INFO("Received a request to restart the application. Stopping agent, ui, appbroker...\n");
  const pu::Depository depository = pipeline_->get_current_depository();
  installer->stop_and_kill_processes(STOP_PROCESSES_WAIT_MS);
  QORV_LOG_INFO("Processes should be considered as stopped. Starting the processes from depot launchables...\n");
  for (const auto& depot : depository.depots()) {
    if (depot.state() == pu::Depot::PRESENT) installer->relaunch_depot_launchables(depot, UPDATE_BIT);
  }
  QORV_LOG_INFO("Processes launch has been triggered\n");
  return request->complete();
}

}  // namespace qorv::updates
