/*
 * Gives the copy test two constants as another source file sees them.
 */
#pragma once
#include <string>

namespace qorv::constants::test {

const std::string& other_copy_of_plugin_installer_status();
const std::string& other_copy_of_device_enabled();

}  // namespace qorv::constants::test
