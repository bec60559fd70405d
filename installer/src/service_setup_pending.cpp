// TEMPORARY definitions (see service_setup_pending.h).
#include "service_setup_pending.h"
namespace qorv::windows {
void install_service(const std::string&, const std::string&, const std::string&, bool) {}
void start_service(const std::string&) {}
}  // namespace qorv::windows
