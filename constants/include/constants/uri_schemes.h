#pragma once
// Schemes and prefixes of the URI classes.
// One definition of each for the whole program (inline: not a copy per including source file to
// build before main and destroy at exit), built before main and never written.

#include <string>

namespace qorv::constants::uri {

// The only scheme a pipeline URI accepts (compared byte for byte).
inline const std::string pipeline_scheme = "pipeline";
inline const std::string plugin_scheme = "plugin";
inline const std::string file_scheme = "file";
// Prefix of the local address the updates endpoint answers for pipeline content.
inline const std::string poster_prefix = "poster://";

}  // namespace qorv::constants::uri
