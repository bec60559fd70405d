// Depot installation: the installer object, its lock and the order of the installation steps.
#include "installer/installer.h"

namespace qorv::installer {

installer::installer(std::shared_ptr<depository_source> pipeline, installer_options options)
    : pipeline_(std::move(pipeline)), options_(std::move(options)) {}

installer::~installer() = default;

bool installer::install_depot(const protocol::updates::Depot&, placeholder_map, std::vector<std::string>, bool,
                              std::shared_ptr<deferred_run_list>) {
  return false;
}

bool installer::is_reboot_needed() const {
  util::reader_lock_guard guard(lock_);
  return !reboot_list_.empty();
}

protocol::installer::Installation installer::installation() const {
  util::reader_lock_guard guard(lock_);
  return installation_;
}

}  // namespace qorv::installer
