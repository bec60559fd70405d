#pragma once
// Router paths of the updates service and of the process life cycle. They cross the process
// boundary in the envelope's path, so their texts never change.
// Each including source file holds its own copy, built before main and never written.

#include <string>

namespace qorv::constants::routes {

const std::string updates_info = "/updates/info";
const std::string updates_next_info = "/updates/next/info";
const std::string updates_status = "/updates/status";
const std::string updates_reset = "/updates/reset";
const std::string updates_purge = "/updates/purge";
const std::string updates_periodic_check = "/updates/periodic_check";
const std::string updates_enable = "/updates/enable";
const std::string updates_channel = "/updates/channel";
const std::string updates_check_now = "/updates/check_now";
const std::string updates_download = "/updates/download";
const std::string updates_depots = "/updates/depots";
const std::string updates_next_depots = "/updates/next/depots";
const std::string updates_depot_info = "/updates/depot/info";
const std::string updates_depot_content = "/updates/depot/content";
const std::string updates_depot_reinstall = "/updates/depot/reinstall";
const std::string updates_depot_reinstall_result = "/updates/depot/reinstall/result";
const std::string updates_pipeline = "/updates/pipeline";
const std::string updates_next_depot_info = "/updates/next/depot/info";
const std::string updates_install = "/updates/install";
const std::string updates_restart_incoming = "/updates/restart_incoming";
const std::string updates_restart_now = "/updates/restart_now";
const std::string updates_reboot = "/updates/reboot";
const std::string updates_reboot_needed = "/updates/reboot_needed";
const std::string updates_auto_update_needed = "/updates/auto_update_needed";
const std::string updates_plugin_installer_status = "/updates/plugin_installer_status";
const std::string updates_plugin_installer_status_changed = "/updates/plugin_installer_status_changed";
const std::string lifecycle_backend_shutdown = "/lifecycle/backend_shutdown";
const std::string lifecycle_backend_started = "/lifecycle/backend_started";
const std::string lifecycle_qorvvoice_shutdown = "/lifecycle/qorvvoice_shutdown";
const std::string updates_device_ownership = "/updates/device_ownership";

// Every constant above, in definition order.
const std::string* const all_update_routes[] = {
    &updates_info,
    &updates_next_info,
    &updates_status,
    &updates_reset,
    &updates_purge,
    &updates_periodic_check,
    &updates_enable,
    &updates_channel,
    &updates_check_now,
    &updates_download,
    &updates_depots,
    &updates_next_depots,
    &updates_depot_info,
    &updates_depot_content,
    &updates_depot_reinstall,
    &updates_depot_reinstall_result,
    &updates_pipeline,
    &updates_next_depot_info,
    &updates_install,
    &updates_restart_incoming,
    &updates_restart_now,
    &updates_reboot,
    &updates_reboot_needed,
    &updates_auto_update_needed,
    &updates_plugin_installer_status,
    &updates_plugin_installer_status_changed,
    &lifecycle_backend_shutdown,
    &lifecycle_backend_started,
    &lifecycle_qorvvoice_shutdown,
    &updates_device_ownership,
};

}  // namespace qorv::constants::routes
