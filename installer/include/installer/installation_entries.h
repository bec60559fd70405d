#pragma once
// Entries of the installation record that a depot installation adds. A depot installed again
// (a reinstall or an update of the same manifest) must not list its shortcuts, drivers, processes
// or services twice: the uninstaller would act on each entry as often as it is listed, and the
// record would grow with every reinstall. The caller owns the record and its lock.

#include "common_protocol/installer.pb.h"

namespace qorv::installer {

// Appends the shortcut unless an equal one (every field) is already recorded. True when added.
bool record_shortcut(protocol::installer::Installation& installation, const protocol::installer::Shortcut& shortcut);

// Appends the driver package unless an equal one is already recorded. True when added.
bool record_driver_package(protocol::installer::Installation& installation,
                           const protocol::installer::DriverPackage& package);

// Adds the section's process-control identifiers (older list and process identifiers), each one
// that is not listed yet, in order; the lists are created when absent. `lockdown_name` is not
// copied.
void record_process_control(protocol::installer::Installation& installation,
                            const protocol::installer::Installer& section);

// One record per service name: a service installed again replaces its earlier record (its
// command may have changed). True when a new record was appended.
bool record_service(protocol::installer::Installation& installation,
                    const protocol::installer::Installation_Service& service);

}  // namespace qorv::installer
