// The real installer and update pipeline behind the updates endpoint's slots.
#include "updates/installer_adapter.h"

#include "installer/device_ownership.h"
#include "installer/updater_launch.h"

namespace qorv::updates {

protocol::updates::Depository pipeline_depository_source::get_current_depository() {
  return pipeline_.get_current_depository();
}

bool pipeline_depository_source::check_region_valid(const std::string& region,
                                                    const protocol::updates::RegionCondition& condition) {
  return pipeline::pipeline::check_region_valid(region, condition);
}

// Takes over both arguments. An empty launch_updater is allowed and makes launch_updater_install
// fall back to the installer library's own launcher.
installer_adapter::installer_adapter(std::shared_ptr<installer::installer> installer, updater_launch launch_updater)
    : installer_(std::move(installer)), launch_updater_(std::move(launch_updater)) {}

// Gives the installer a fresh list for the runs it holds back, then passes those runs on and
// returns the installer's result. They are passed on whatever that result is, so a caller that
// must not run them after a failure has to check the return value itself.
bool installer_adapter::install_depot(const Depot& depot, const std::map<std::string, std::string>& custom_tags,
                                      const std::vector<std::string>& file_groups, bool skip_launchables,
                                      const launchable_list& launchables) {
  auto runs = std::make_shared<installer::deferred_run_list>();
  const bool ok = installer_->install_depot(depot, installer::placeholder_map(custom_tags.begin(), custom_tags.end()),
                                            file_groups, skip_launchables, runs);
  // The installer's held-back runs join the caller's list, which runs them after the installation.
  if (launchables) {
    for (auto& run : *runs) launchables->push_back(std::move(run));
  } else {
    // Without a caller's list nobody else would run these, so they run here, on the calling
    // thread, before the method returns.
    for (auto& run : *runs) run(true);
  }
  return ok;
}

bool installer_adapter::is_reboot_needed() { return installer_->is_reboot_needed(); }

void installer_adapter::relaunch_depot_launchables(const Depot& depot, std::int32_t conditional_mask) {
  installer_->relaunch_depot_launchables(depot, conditional_mask);
}

void installer_adapter::stop_and_kill_processes(std::uint32_t wait_ms) {
  // Widening from unsigned keeps large waits positive: 4294967295 stays 4294967295 ms and does not
  // turn into -1.
  installer_->stop_and_kill_processes(static_cast<std::int64_t>(wait_ms));
}

bool installer_adapter::launch_updater_install(bool is_automatic) {
  if (launch_updater_) return launch_updater_(is_automatic);
  return installer::launch_updater_install(is_automatic);
}

// The ownership methods work on the store behind get_device_ownership(), not on installer_, so
// adapters with different installers still share one store.
bool installer_adapter::get_device_owner(const std::string& model_id) {
  return installer::get_device_ownership().get_device_owner(model_id);
}

void installer_adapter::set_device_owner(const std::string& model_id, bool owned) {
  installer::get_device_ownership().set_device_owner(model_id, owned);
}

bool installer_adapter::write_device_ownership() { return installer::get_device_ownership().write_to_disk(); }

void installer_adapter::load_device_ownership(bool force) { installer::get_device_ownership().load_from_disk(force); }

void installer_adapter::unload_device_ownership() { installer::get_device_ownership().reset(); }

}  // namespace qorv::updates
