#pragma once
// TEMPORARY: the service set-up functions the launchable runner and the service step call, until
// the service set-up library lands; then this header and its definitions go.
#include <string>
namespace qorv::windows {
void install_service(const std::string& name, const std::string& display_name, const std::string& binary_path,
                     bool kernel_driver);
void start_service(const std::string& name);
}  // namespace qorv::windows
