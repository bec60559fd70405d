// Stopping the suite's processes before a restart, and starting a depot's launchables again after.
#include <chrono>
#include <exception>
#include <thread>

#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/installer.h"
#include "protocol/record_conversions.h"
#include "record_folder.h"
#include "qorv_util/installation_lock.h"
#include "qorv_util/paths.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/process_control_win.h"
#include "utils/log.h"

namespace qorv::installer {
namespace {

constexpr const char* kInstallerProcess = "vazududeruzaz_installer";

using protocol::installer::ProcessIdentifier;

// Only the two kinds that say how to stop a process are stopped; DONT_KILL, the unset type 0 and
// any kind this build does not know leave the process alone.
bool is_to_be_stopped(const ProcessIdentifier& identifier) {
  return identifier.type() == ProcessIdentifier::KILL_USING_QORV_UTIL ||
         identifier.type() == ProcessIdentifier::KILL_USING_PROCESS_NAME;
}

}  // namespace

void installer::stop_and_kill_processes(std::int64_t wait_budget_ms) {
  // No launchable run and no installation may interleave with a stop; the wait is bounded by the
  // budget plus the kill grace.
  std::lock_guard<std::mutex> launch(launch_lock_);
  // The record is written back only under the machine-wide lock, which a stop (on a router
  // worker) never waits for: without it the record is read and left as it is.
  util::installation_lock machine(std::chrono::milliseconds(0), "record update of the stop");
  if (!machine.held() && installing_.load() > 0) {
    // An installation of this object may hold `lock_` to its end: the stop does not wait for it,
    // and acts on the record as last saved; when that is gone or refused, on the record this
    // object last read or saved, never on an empty one.
    std::optional<protocol::installer::Installation> saved =
        detail::record_folder::read_only(paths::get_installation_json_path());
    protocol::installer::Installation record;
    if (saved) {
      record = std::move(*saved);
    } else {
      std::lock_guard<std::mutex> guard(last_record_lock_);
      record = last_record_;
    }
    _stop_processes(record, false);
    _wait_and_kill_processes(record, wait_budget_ms);
    return;
  }
  util::writer_lock_guard guard(lock_);
  if (machine.held()) {
    try {
      _open_record_folder();
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("The installation record is not written back: %s\n", e.what());
    }
  }
  try {
    _reload_installation();
  } catch (const std::exception& e) {
    // A record that cannot be taken stays as it is, unwritten: the stop acts on the record this
    // object read last.
    QORV_LOG_ERROR("The processes are stopped from the record as last read: %s\n", e.what());
    record_folder_.reset();
  }
  _stop_processes(installation_.edit(), true);
  record_folder_.reset();
  _wait_and_kill_processes(installation_.get(), wait_budget_ms);
}

void installer::_stop_processes(protocol::installer::Installation& record, bool save) {
  if (record.has_process_control()) {
    protocol::migrate_process_control(&record);
    if (save) _save_installation();
  }
  if (!record.has_process_control_ex()) return;
  const bool b2b = options_.b2b.value_or(false);
  for (const auto& identifier : record.process_control_ex().process_identifiers()) {
    const std::string& name = identifier.process_name();
    // Such a process keeps running through an update by design.
    if (!is_to_be_stopped(identifier)) {
      QORV_LOG_INFO("Leaving %s running: it is not to be stopped\n", name.c_str());
      continue;
    }
    QORV_LOG_INFO("Shutting down and locking %s\n", name.c_str());
    if (identifier.type() == ProcessIdentifier::KILL_USING_PROCESS_NAME) {
      const std::string main_executable = paths::get_main_executable_path();
      const filesystem::path main_path(main_executable);
      std::error_code ec;
      if (filesystem::type_no_follow(main_path, ec) == filesystem::file_type::regular)
        util::platform::kill(main_path.filename().string());
      else
        QORV_LOG_INFO("Cannot shutdown frontend: %s not found.\n", main_executable.c_str());
      continue;
    }
    if (b2b && name == kInstallerProcess) {
      QORV_LOG_INFO("Prevents shutting down Installer process since it is b2b\n");
      continue;
    }
    util::process_control::create(name)->signal_shutdown();
  }
}

void installer::_wait_and_kill_processes(const protocol::installer::Installation& record,
                                         std::int64_t wait_budget_ms) {
  if (!record.has_process_control_ex() || record.process_control_ex().process_identifiers().empty()) return;
  const bool b2b = options_.b2b.value_or(false);
  const std::int64_t poll_ms = options_.process_poll_period.count();
  const std::int64_t give_up_ms = wait_budget_ms + options_.kill_grace.count();
  bool killed = false;
  for (std::int64_t elapsed = 0;; elapsed += poll_ms) {
    const bool kill_now = elapsed >= wait_budget_ms && !killed;
    if (kill_now) killed = true;
    bool any_running = false;
    for (const auto& identifier : record.process_control_ex().process_identifiers()) {
      if (!is_to_be_stopped(identifier)) continue;
      if (b2b && identifier.process_name() == kInstallerProcess) {
        QORV_LOG_INFO("Prevents killing Installer process since it is b2b\n");
        continue;
      }
      const std::string executable = identifier.process_name() + ".exe";
      if (!util::platform::is_process_running(executable)) continue;
      any_running = true;
      QORV_LOG_INFO("Process is not shut down yet:  %s\n", executable.c_str());
      if (kill_now) {
        QORV_LOG_INFO("Killing process:  %s\n", executable.c_str());
        util::platform::kill(executable);
      }
      if (elapsed >= give_up_ms) QORV_LOG_INFO("Giving up on process:  %s\n", executable.c_str());
    }
    if (!any_running || elapsed >= give_up_ms) return;
    std::this_thread::sleep_for(options_.process_poll_period);
  }
}

void installer::relaunch_depot_launchables(const protocol::updates::Depot& depot, int operation_kind) {
  if (depot.state() != protocol::updates::Depot::PRESENT) return;
  // As after an installation: launchables run without the record's lock, so that a program that
  // does not end holds up no reader of the record.
  std::lock_guard<std::mutex> launch(launch_lock_);
  protocol::manifest::Manifest manifest;
  try {
    manifest = load_depot_manifest(depot);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Failed to relaunch depot %s: %s\n", depot.name().c_str(), e.what());
    return;
  }
  if (!manifest.has_installer()) return;
  // A relaunch has no placeholder map of its own: the product paths and "{depot}" alone apply.
  const resolved_section resolved(manifest.installer(), depot.local_folder(), {});
  _run_depot_launchables(resolved.launchables(), depot, operation_kind, false, nullptr);
}

}  // namespace qorv::installer
