// Conversions between the earlier and the current forms of stored records.
#include "protocol/record_conversions.h"

namespace qorv::protocol {

updates::Signatures to_signatures(const updates::SignaturesLegacy& legacy) {
  updates::Signatures signatures;
  signatures.set_version(legacy.version());
  for (const std::string& text : legacy.signatures()) {
    // add_signatures appends an empty record and returns it for filling, so empty and duplicate
    // strings keep an entry of their own.
    signatures.add_signatures()->set_signature(text);
  }
  return signatures;
}

updates::Depot to_depot(const updates::Depot_LegacyDepot& legacy) {
  updates::Depot depot;
  depot.set_name(legacy.name());
  depot.set_state(legacy.state());
  depot.set_url(legacy.url());
  depot.set_cipher_suite(legacy.cipher_suite());
  depot.set_iv(legacy.iv());
  depot.set_key(legacy.key());
  depot.set_mac(legacy.mac());
  depot.set_size(legacy.size());
  depot.set_local_folder(legacy.local_folder());
  depot.mutable_files()->Add(legacy.files().begin(), legacy.files().end());
  depot.mutable_depends_on()->Add(legacy.depends_on().begin(), legacy.depends_on().end());
  depot.set_required(legacy.required());
  // Without the presence test, mutable_signatures would create an empty signatures record in a
  // depot whose legacy form had none, and the depot would then report and serialise one.
  if (legacy.has_signatures()) *depot.mutable_signatures() = to_signatures(legacy.signatures());
  return depot;
}

updates::Depository to_depository(const updates::LegacyDepository& legacy) {
  updates::Depository depository;
  depository.set_version(legacy.version());
  depository.set_build_id(legacy.build_id());
  depository.set_branch(legacy.branch());
  depository.set_access_group(legacy.access_group());
  depository.set_region(legacy.region());
  for (const updates::Depot_LegacyDepot& depot : legacy.depots()) {
    *depository.add_depots() = to_depot(depot);
  }
  return depository;
}

void migrate_process_control(installer::Installation* installation) {
  // This also makes a second call do nothing, as the first one clears the field.
  if (!installation->has_process_control()) return;
  for (const std::string& name : installation->process_control().identifiers()) {
    // Entries already in process_control_ex stay ahead of the new ones. The record is created on
    // first use, so an empty identifier list leaves it absent.
    installer::ProcessIdentifier* identifier =
        installation->mutable_process_control_ex()->add_process_identifiers();
    identifier->set_process_name(name);
    identifier->set_type(name == "vazududeruzaz" ? installer::ProcessIdentifier::KILL_USING_PROCESS_NAME
                                                 : installer::ProcessIdentifier::KILL_USING_QORV_UTIL);
  }
  // Cleared only after the loop, since name refers to strings that process_control owns.
  installation->clear_process_control();
}

}  // namespace qorv::protocol
