// TEMPORARY definitions of the service set-up calls so that the library links until the service
// set-up lands; removed then.
#include "installer/service_installer.h"

namespace qorv::windows {

namespace {
class pending_clock : public service_wait_clock {
 public:
  DWORD tick_count() override { return 0; }
  void sleep(DWORD) override {}
};
}  // namespace

service_wait_clock& system_service_wait_clock() {
  static pending_clock clock;
  return clock;
}
void install_service(const std::string&, const std::string&, const std::string&, bool) {}
void start_service(const std::string&, service_wait_clock&) {}

}  // namespace qorv::windows
