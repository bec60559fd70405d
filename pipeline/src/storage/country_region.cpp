// Where the storage gets the user's country code from when the build has no region.
#include "pipeline/storage/country_region.h"

#include <string>

#include <windows.h>

#include "utils/string/string_utils.h"

namespace qorv::pipeline {

std::string read_user_country_region() {
  try {
    WCHAR buffer[16] = {};
    const int written = GetUserDefaultGeoName(buffer, static_cast<int>(sizeof(buffer) / sizeof(buffer[0])));
    if (written <= 1) return {};
    return utils::string::to_utf8(std::wstring(buffer, static_cast<std::size_t>(written - 1)));
  } catch (...) {
    // A region that cannot be read leaves the depository without one.
    return {};
  }
}

}  // namespace qorv::pipeline
