#pragma once
// Values that Windows keeps in HKEY_LOCAL_MACHINE about itself, seeded from machine.json.

#include "registry_store.h"
#include "winapi/machine_root.h"

namespace qorv::winapi::detail {

// Writes the version values of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (CurrentBuild,
// CurrentBuildNumber, UBR, CurrentMajorVersionNumber, CurrentMinorVersionNumber, ProductName)
// that are missing, once per store (process and root). Runs inside the caller's transaction, under
// the store's lock.
void seed_machine_values(RegistryStore& store, const MachineInfo& info);

}  // namespace qorv::winapi::detail
