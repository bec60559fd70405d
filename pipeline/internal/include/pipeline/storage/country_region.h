#pragma once
// Where the storage gets the user's country code from when the installed build has no region.
// A seam: the storage takes any callable, so tests and the platform layer can supply their own.

#include <functional>
#include <string>

namespace qorv::pipeline {

// The user's two-letter country code, or empty when the platform does not know it. Must not throw.
using country_region_source = std::function<std::string()>;

// The user's region as the platform's geo settings report it (GetUserDefaultGeoName).
std::string read_user_country_region();

}  // namespace qorv::pipeline
