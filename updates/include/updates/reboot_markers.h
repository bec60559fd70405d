#pragma once
// The reboot markers that the component recording packages which need a reboot leaves under
// "HKEY_LOCAL_MACHINE\SOFTWARE\Quorvex\ZOLT": "Reboot" (a PackageNameList as JSON) and
// "last_reboot_time" (the boot time, in seconds since the epoch, when it recorded them). The
// updates endpoint reads them and clears them once the machine has rebooted since.
//
// No state; any thread.

#include <cstdint>

#include "common_protocol/updates.pb.h"

namespace qorv::updates::reboot_markers {

extern const char* const KEY_PATH;              // "HKEY_LOCAL_MACHINE\SOFTWARE\Quorvex\ZOLT"
extern const char* const REBOOT_VALUE;          // "Reboot"
extern const char* const LAST_REBOOT_TIME_VALUE;  // "last_reboot_time"

// When this machine started: the time in seconds since the epoch minus the uptime in seconds.
std::int64_t boot_time_seconds();

// Deletes "Reboot" and then "last_reboot_time" when the stored time lies more than 5 seconds
// before the current boot time; true when it deleted them. Nothing happens without a stored time.
bool clear_if_rebooted();

// True when one of the asked names equals, byte for byte, a name stored in "Reboot". A missing or
// malformed value holds no names.
bool is_reboot_needed_for(const qorv::protocol::updates::PackageNameList& asked);

}  // namespace qorv::updates::reboot_markers
