#pragma once
// Conversions between the earlier and the current forms of stored records.

#include "common_protocol/installer.pb.h"
#include "common_protocol/updates.pb.h"

namespace qorv::protocol {

// Same version; one Signature per string, in order.
updates::Signatures to_signatures(const updates::SignaturesLegacy& legacy);

// Fields 1 to 12 copied one for one; the legacy signatures converted.
updates::Depot to_depot(const updates::Depot_LegacyDepot& legacy);

// version, build_id, branch, access_group and region copied, every depot converted;
// lockdown_name and app_id stay empty.
updates::Depository to_depository(const updates::LegacyDepository& legacy);

// Moves the identifiers of the older process list into process_control_ex, in order ("vazududeruzaz",
// the frontend, is killed by its file name; every other process through its control events), then
// removes process_control. Does nothing when process_control is absent.
void migrate_process_control(installer::Installation* installation);

}  // namespace qorv::protocol
