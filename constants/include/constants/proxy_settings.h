#pragma once
// Separator of the proxy lists that the system returns for an address.
// Each including source file holds its own copy, built before main and never written.

#include <string>

namespace qorv::constants::proxy_settings {

const std::string proxy_list_separator = ";";

}  // namespace qorv::constants::proxy_settings
