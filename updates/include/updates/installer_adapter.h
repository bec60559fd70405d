#pragma once
// The real installer behind the updates endpoint's installer slot, and the update pipeline behind
// the installer's depository source. A host that registers the endpoint makes both and fills the
// slot:
//
//   auto source = std::make_shared<qorv::updates::pipeline_depository_source>(endpoint->get_pipeline());
//   auto inst = std::make_shared<qorv::installer::installer>(source, qorv::installer::installer_options{});
//   qorv::updates::set_installer_instance(
//       std::make_shared<qorv::updates::installer_adapter>(inst, launch_updater));
//
// The updater's own installer (the program an update brings to take the prepared build over) is
// started by `launch_updater` when the host supplies one (the update host stands in for the
// updater that way), else by the installer library's signature-checked launch from the prepared
// build.
// Any thread: the installer and the ownership store lock themselves.

#include <functional>
#include <memory>

#include "installer/depository_source.h"
#include "installer/installer.h"
#include "pipeline/pipeline.h"
#include "updates/installer_services.h"

namespace qorv::updates {

class pipeline_depository_source : public installer::depository_source {
 public:
  explicit pipeline_depository_source(pipeline::pipeline pipeline) : pipeline_(std::move(pipeline)) {}
  protocol::updates::Depository get_current_depository() override;
  bool check_region_valid(const std::string& region, const protocol::updates::RegionCondition& condition) override;

 private:
  pipeline::pipeline pipeline_;
};

class installer_adapter : public installer_services {
 public:
  // True when the updater's installer was started.
  using updater_launch = std::function<bool(bool is_automatic)>;

  installer_adapter(std::shared_ptr<installer::installer> installer, updater_launch launch_updater = {});

  bool install_depot(const Depot& depot, const std::map<std::string, std::string>& custom_tags,
                     const std::vector<std::string>& file_groups, bool skip_launchables,
                     const launchable_list& launchables) override;
  bool is_reboot_needed() override;
  void relaunch_depot_launchables(const Depot& depot, std::int32_t conditional_mask) override;
  void stop_and_kill_processes(std::uint32_t wait_ms) override;
  bool launch_updater_install(bool is_automatic) override;
  bool get_device_owner(const std::string& model_id) override;
  void set_device_owner(const std::string& model_id, bool owned) override;
  bool write_device_ownership() override;
  void load_device_ownership(bool force) override;
  void unload_device_ownership() override;

  const std::shared_ptr<installer::installer>& installer() const { return installer_; }

 private:
  std::shared_ptr<installer::installer> installer_;
  updater_launch launch_updater_;
};

}  // namespace qorv::updates
