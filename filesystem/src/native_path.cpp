// The name under which the host knows a file, for libraries that open files by name.
#include "filesystem/native_path.h"

#include "native.h"

namespace qorv::filesystem {

std::string native_path(const path& p) { return detail::to_linux(p); }

}  // namespace qorv::filesystem
