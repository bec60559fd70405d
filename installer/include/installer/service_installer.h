#pragma once
// Windows service set-up through the service control manager: create (or reconfigure) a service
// that starts automatically, lets everyone start it and restarts once after a failure; start a
// service and wait until it runs; wait while a service of the same name is still stopping.
// None of these returns a result or throws: every failure is logged and ends the function. They
// hold no locks, keep no state between calls and may run on any thread; they block the calling
// thread while they wait (1 to 10 s per poll).
//
//   qorv::windows::install_service("QorvAgent", "Qorv Agent", "\"C:\\Program Files\\Q\\agent.exe\"", false);
//   qorv::windows::start_service("QorvAgent");

#include <string>

#include <windows.h>

namespace qorv::windows {

// The clock of the waits: a tick count and a sleep. Tests pass one of their own.
class service_wait_clock {
 public:
  virtual ~service_wait_clock() = default;
  virtual DWORD tick_count() = 0;
  virtual void sleep(DWORD milliseconds) = 0;
};
// GetTickCount and Sleep.
service_wait_clock& system_service_wait_clock();

// The pause between two status polls: a tenth of the wait hint, within 1000..10000 ms.
DWORD service_wait_interval(DWORD wait_hint);

// Creates the service (automatic start, normal error control, LocalSystem; a kernel driver when
// `kernel_driver`, else its own process), grants everyone (S-1-1-0) SERVICE_START and sets one
// restart after 5000 ms on failure. A service of that name that already exists is brought to the
// same configuration instead: binary path, display name, type, start type, rights and failure
// actions. Waits first while a service of that name is stopping. The service is not started.
// False (logged) when the service was neither created nor reconfigured.
bool install_service(const std::string& name, const std::string& display_name, const std::string& binary_path,
                     bool kernel_driver);

// Adds `access_mask` for the account `sid` (string form) to the service's DACL, replacing that
// account's earlier entries. The handle needs READ_CONTROL and WRITE_DAC.
void add_permissions_to_service(SC_HANDLE service, const std::wstring& sid, DWORD access_mask);

// Opens the service by name and runs the handle form below.
void start_service(const std::string& name, service_wait_clock& clock = system_service_wait_clock());

// Starts a stopped service (waiting first while it is stopping) and waits while it is
// start-pending and advancing its check point. The manager handle is not used. The service handle
// needs SERVICE_START and SERVICE_QUERY_STATUS.
void start_service(SC_HANDLE manager, SC_HANDLE service, service_wait_clock& clock = system_service_wait_clock());

// Waits while the service `name` is stop-pending, at most 30000 ms; a missing service returns at
// once.
void wait_for_service_stop(SC_HANDLE manager, const std::wstring& name,
                           service_wait_clock& clock = system_service_wait_clock());

}  // namespace qorv::windows
