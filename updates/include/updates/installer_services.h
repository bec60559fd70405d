#pragma once
// What the updates endpoint needs of the installer: installing depots, the processes of installed
// depots, the reboot flag, the updater launch and the device-ownership store. The host process
// that registers the endpoint adapts its installer to this class and puts it in the process-wide
// slot; until it does, the handlers that need an installer answer as they do without one.
//
// Implementations lock themselves: the endpoint calls them from its queue's handlers, from the
// background queue and from the "updater-sync-launchables" worker, possibly at the same time.
//
//   qorv::updates::set_installer_instance(std::make_shared<my_installer_adapter>(...));
//   ...
//   qorv::updates::set_installer_instance(nullptr);  // before the installer goes away

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common_protocol/updates.pb.h"

namespace qorv::updates {

class installer_services {
 public:
  // Runs after an installation, one after another; the flag is true when the queue that runs it
  // is shutting down and the launchable should only clean up.
  using launchable = std::function<void(bool cancelled)>;
  using launchable_list = std::shared_ptr<std::vector<launchable>>;
  using Depot = qorv::protocol::updates::Depot;

  virtual ~installer_services() = default;

  // Installs the depot under the installer's own lock. False when the installation does not
  // proceed. Appends to `launchables` what must run afterwards, in order.
  virtual bool install_depot(const Depot& depot, const std::map<std::string, std::string>& custom_tags,
                             const std::vector<std::string>& file_groups, bool skip_launchables,
                             const launchable_list& launchables) = 0;
  // Whether an installation recorded items that need a reboot.
  virtual bool is_reboot_needed() = 0;
  // For a PRESENT depot, runs again the launchables of its manifest whose mask matches.
  virtual void relaunch_depot_launchables(const Depot& depot, std::int32_t conditional_mask) = 0;
  // Stops the processes of the installed depots, waits up to `wait_ms` and kills those left.
  virtual void stop_and_kill_processes(std::uint32_t wait_ms) = 0;
  // Finds the updater's installer among the installed depots, checks it and starts it; true when
  // it was started.
  virtual bool launch_updater_install(bool is_automatic) = 0;

  // The device-ownership store.
  virtual bool get_device_owner(const std::string& model_id) = 0;
  virtual void set_device_owner(const std::string& model_id, bool owned) = 0;
  // True when the store's file was written; failures are logged by the store.
  virtual bool write_device_ownership() = 0;
  // Reads the store's file unless it is loaded already and `force` is false.
  virtual void load_device_ownership(bool force) = 0;
  // Marks the store as not loaded, so that the next load reads the file again.
  virtual void unload_device_ownership() = 0;
};

// Called after the updater's installer was started successfully.
class updater_launch_hook {
 public:
  virtual ~updater_launch_hook() = default;
  virtual void on_updater_launched() = 0;
};

// The process-wide slots. Empty until the host fills them; any thread may read or replace them.
// Readers get a shared reference, so replacing a slot never pulls an object from under a call.
std::shared_ptr<installer_services> installer_instance();
void set_installer_instance(std::shared_ptr<installer_services> installer);
std::shared_ptr<updater_launch_hook> launch_hook_instance();
void set_launch_hook_instance(std::shared_ptr<updater_launch_hook> hook);

}  // namespace qorv::updates
