// What the installation of the suite's main depot adds: the application-permission choices and
// the device-ownership file, both recorded among the installed files.
#include <optional>

#include "app_permissions/app_permissions.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/device_ownership.h"
#include "installer/installer.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/paths.h"
#include "utils/log.h"

namespace qorv::installer {

// Takes the permission choices from the options into the shared store and saves them once, then
// records the file whether or not this run wrote it. A failed save is only logged, so the caller
// is not told of it.
void installer::_write_app_permissions() {
  if (options_.valid_install_options.value_or(false)) {
    QORV_LOG_INFO("Valid install options are received. Writing to app permissions file.\n");
    auto& store = app_permissions::get_app_permissions();
    const app_permission_options& o = options_.app_permissions;
    using setter = void (app_permissions::app_permissions_interface::*)(bool);
    // Pairs the address of each optional choice with the setter it feeds, so one loop serves them
    // all. The addresses point into options_, which outlives the table.
    const std::pair<const std::optional<bool>*, setter> choices[] = {
        {&o.analytics, &app_permissions::app_permissions_interface::set_analytics},
        {&o.travio, &app_permissions::app_permissions_interface::set_travio},
        {&o.sso, &app_permissions::app_permissions_interface::set_sso},
        {&o.backlight, &app_permissions::app_permissions_interface::set_backlight},
        {&o.update, &app_permissions::app_permissions_interface::set_update},
        {&o.qorvvoice, &app_permissions::app_permissions_interface::set_qorvvoice},
        {&o.vextor, &app_permissions::app_permissions_interface::set_vextor},
        {&o.device_recommendation, &app_permissions::app_permissions_interface::set_device_recommendation},
        {&o.dfu, &app_permissions::app_permissions_interface::set_dfu},
        {&o.zimbro, &app_permissions::app_permissions_interface::set_zimbro},
        {&o.orbelle, &app_permissions::app_permissions_interface::set_orbelle},
    };
    for (const auto& [choice, set] : choices) {
      // The test is for presence, not for truth: analytics given as false calls
      // set_analytics(false), while analytics left unset makes no call and keeps what the store
      // holds.
      if (choice->has_value()) (store.*set)(**choice);
    }
    if (store.write_to_disk()) {
      QORV_LOG_INFO("App permission written successfully to file.\n");
    } else {
      QORV_LOG_ERROR("Failed to write app permissions to file.\n");
    }
  } else {
    QORV_LOG_INFO("Invalid Install options received of it is update flow. Hence not updating the app permission file.\n");
  }
  const std::string path = paths::get_app_permissions_json_path();
  std::error_code ec;
  // Asked of the disk rather than of the save above, so a file left by an earlier run is recorded
  // on an update too. A link at this path is not followed and does not count as a regular file.
  if (filesystem::type_no_follow(filesystem::path(path), ec) == filesystem::file_type::regular) {
    _add_installed_file(path, false);
  }
}

void installer::_write_device_ownership() {
  auto* flags = util::feature_flags::features::instance();
  // Only a loaded flag set that answers false stops the write; with no flag set loaded it goes
  // ahead, matching the default of true.
  if (flags != nullptr && !flags->is_enabled("device_cross_support_enabled", true)) return;
  auto& store = get_device_ownership();
  // The store may not have read the file yet in this process; writing it unread would replace
  // the owners other programs recorded with an empty document.
  store.load_from_disk(false);
  if (store.write_to_disk()) {
    QORV_LOG_INFO("Device ownership written successfully to file.\n");
  } else {
    QORV_LOG_ERROR("Failed to write Device ownership to file.\n");
  }
}

}  // namespace qorv::installer
