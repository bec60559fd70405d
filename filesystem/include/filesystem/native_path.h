#pragma once
// The name under which the host system knows a file, for the few libraries that open files by name
// themselves (the standard streams, spdlog's file sinks, pugixml). Everything else goes through the
// layer's own calls.

#include <string>

#include "filesystem/path.h"

namespace qorv::filesystem {

// `p` (the Windows grammar, as everywhere) mapped as the stand-in maps it: X:\a to the machine
// root's drive folder, Z: and a path without a drive to the Linux root. Empty in, empty out.
std::string native_path(const path& p);

}  // namespace qorv::filesystem
