// TEMPORARY definitions of detached runs, executable checks and process stop so that the
// installer library links; replaced wholesale by those operations' own file.
#include "installer/installer.h"

namespace qorv::installer {

void installer::run_command_detached(const protocol::installer::CommandLine&, bool, bool, std::chrono::milliseconds) {}

bool installer::validate_executable(const std::string&, bool) { return false; }

void installer::stop_and_kill_processes(std::int64_t) {}

void installer::_stop_processes() {}

void installer::_wait_and_kill_processes(std::int64_t) {}

void installer::relaunch_depot_launchables(const protocol::updates::Depot&, int) {}

}  // namespace qorv::installer
