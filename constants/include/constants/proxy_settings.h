#pragma once
// Separator of the proxy lists that the system returns for an address.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::proxy_settings {

inline const std::string proxy_list_separator = ";";

}  // namespace qorv::constants::proxy_settings
