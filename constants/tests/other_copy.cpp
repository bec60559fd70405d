// A second source file that includes the constant headers, for the copy tests.
#include "other_copy.h"

#include "constants/feature_flags.h"
#include "constants/update_routes.h"

namespace qorv::constants::test {

const std::string& other_copy_of_plugin_installer_status() {
  return routes::updates_plugin_installer_status;
}
const std::string& other_copy_of_device_enabled() { return feature_flags::device_enabled; }

}  // namespace qorv::constants::test
