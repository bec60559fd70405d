#pragma once
// Registry values the installer sets, written only where they would change. Each write is a
// transaction of its own that publishes a copy of the whole registry for other users, and an
// update mostly sets again what the installation before it set. Internal to the installer library.

#include <cstdint>
#include <string>

namespace qorv::installer::detail {

// As util::registry::set_registry_string and set_registry_dword (`key` a full path, `create`
// making it when missing); a value already of that type and those bytes is left as it is (the
// key's time of last write with it), and the answer is true.
bool set_string_unless_held(const std::string& key, const std::string& name, const std::string& value, bool create);
bool set_dword_unless_held(const std::string& key, const std::string& name, std::uint32_t value, bool create);

}  // namespace qorv::installer::detail
