#pragma once
// Router paths of the updates service and of the process life cycle. They cross the process
// boundary in the envelope's path, so their texts never change.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::routes {

inline const std::string updates_info = "/updates/info";
inline const std::string updates_next_info = "/updates/next/info";
inline const std::string updates_status = "/updates/status";
inline const std::string updates_reset = "/updates/reset";
inline const std::string updates_purge = "/updates/purge";
inline const std::string updates_periodic_check = "/updates/periodic_check";
inline const std::string updates_enable = "/updates/enable";
inline const std::string updates_channel = "/updates/channel";
inline const std::string updates_check_now = "/updates/check_now";
inline const std::string updates_download = "/updates/download";
inline const std::string updates_depots = "/updates/depots";
inline const std::string updates_next_depots = "/updates/next/depots";
inline const std::string updates_depot_info = "/updates/depot/info";
inline const std::string updates_depot_content = "/updates/depot/content";
inline const std::string updates_depot_reinstall = "/updates/depot/reinstall";
inline const std::string updates_depot_reinstall_result = "/updates/depot/reinstall/result";
inline const std::string updates_pipeline = "/updates/pipeline";
inline const std::string updates_next_depot_info = "/updates/next/depot/info";
inline const std::string updates_install = "/updates/install";
inline const std::string updates_restart_incoming = "/updates/restart_incoming";
inline const std::string updates_restart_now = "/updates/restart_now";
inline const std::string updates_reboot = "/updates/reboot";
inline const std::string updates_reboot_needed = "/updates/reboot_needed";
inline const std::string updates_auto_update_needed = "/updates/auto_update_needed";
inline const std::string updates_plugin_installer_status = "/updates/plugin_installer_status";
inline const std::string updates_plugin_installer_status_changed = "/updates/plugin_installer_status_changed";
inline const std::string lifecycle_backend_shutdown = "/lifecycle/backend_shutdown";
inline const std::string lifecycle_backend_started = "/lifecycle/backend_started";
inline const std::string lifecycle_qorvvoice_shutdown = "/lifecycle/qorvvoice_shutdown";
inline const std::string updates_device_ownership = "/updates/device_ownership";

// Every constant above, in definition order.
inline const std::string* const all_update_routes[] = {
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
