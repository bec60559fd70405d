#pragma once
// Schemes and prefixes of the URI classes.
// Each including source file holds its own copy, built before main and never written.

#include <string>

namespace qorv::constants::uri {

// The only scheme a pipeline URI accepts (compared byte for byte).
const std::string pipeline_scheme = "pipeline";
const std::string plugin_scheme = "plugin";
const std::string file_scheme = "file";
// Prefix of the local address the updates endpoint answers for pipeline content.
const std::string poster_prefix = "poster://";

}  // namespace qorv::constants::uri
