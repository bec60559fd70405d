#pragma once
// Registry values the installer sets, written only where they would change. Each write is a
// transaction of its own that publishes a copy of the whole registry for other users, and an
// update mostly sets again what the installation before it set. Values that must agree (an uninstall
// entry's, the versions that name one build) are set together in one transaction. Internal to the
// installer library.

#include <cstdint>
#include <string>
#include <vector>

#include "qorv_util/registry_win.h"

namespace qorv::installer {
struct uninstall_values;
}

namespace qorv::installer::detail {

using value_changes = std::vector<util::registry::value_change>;

// As util::registry::set_registry_string and set_registry_dword (`key` a full path, `create`
// making it when missing); a value already of that type and those bytes is left as it is (the
// key's time of last write with it), and the answer is true.
bool set_string_unless_held(const std::string& key, const std::string& name, const std::string& value, bool create);
bool set_dword_unless_held(const std::string& key, const std::string& name, std::uint32_t value, bool create);

// The changes of `changes` that would change something, by the rule above (a deletion always is),
// made in one registry transaction: all or none (util::registry::set_registry_values). True when
// there is nothing to change or all of it was changed.
bool set_values_unless_held(const value_changes& changes);

// The nine values of the product's uninstall entry as write_uninstall_entry sets them, its key made
// when missing; none, with a log line, for a guid that is not one key name.
value_changes uninstall_entry_changes(const std::string& guid, const uninstall_values& values);
// DisplayVersion of the product's entry appended to `changes` when the entry is there (it holds
// NoModify); false, nothing appended, for a guid that is not one key name.
bool add_display_version_change(const std::string& guid, const std::string& version, value_changes& changes);

}  // namespace qorv::installer::detail
