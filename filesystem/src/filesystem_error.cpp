#include "filesystem/filesystem_error.h"

namespace qorv::filesystem {

filesystem_error::filesystem_error(const std::string& message, const path& path1, const path& path2,
                                   std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1), path2_(path2) {}

filesystem_error::filesystem_error(const std::string& message, const path& path1, std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1) {}

filesystem_error::~filesystem_error() = default;

const char* filesystem_error::what() const noexcept { return std::runtime_error::what(); }

}  // namespace qorv::filesystem
