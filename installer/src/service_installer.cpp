// Windows service set-up through the service control manager.
#include "installer/service_installer.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>

#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::windows {
namespace {

constexpr DWORD kRestartDelayMs = 5000;
// The whole time wait_for_service_stop gives a stopping service, counted from its first look and
// not extended by progress.
constexpr DWORD kStopWaitLimitMs = 30000;
// The group's SID in text form, which is the same on every language of Windows, unlike the group's
// name.
constexpr const wchar_t* kEveryone = L"S-1-1-0";

// The waits below read the time and sleep only through this interface, so a caller that passes
// another clock decides how long they really take.
class system_clock_impl : public service_wait_clock {
 public:
  DWORD tick_count() override { return GetTickCount(); }
  void sleep(DWORD milliseconds) override { Sleep(milliseconds); }
};

// One snapshot of the service's state, checkpoint and wait hint. `status` is meaningful only after
// true; the handle needs SERVICE_QUERY_STATUS.
bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                           &needed))
    return true;
  QORV_LOG_ERROR("QueryServiceStatusEx failed (%d)\n", static_cast<int>(GetLastError()));
  return false;
}

// An existing service gets the configuration a new one would have: its binary path, display name
// and type may have changed with the depot.
SC_HANDLE reconfigure_existing(SC_HANDLE manager, const std::wstring& name, const std::wstring& display_name,
                               const std::wstring& binary_path, DWORD type, DWORD access) {
  // `access` has to include SERVICE_CHANGE_CONFIG for the change below, plus whatever the caller
  // does with the handle afterwards.
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), access);
  if (service == nullptr) {
    QORV_LOG_ERROR("OpenService failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  // A null argument leaves that setting as it is: load order group, dependencies, account and
  // password of the existing service survive the update.
  if (!ChangeServiceConfigW(service, type, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary_path.c_str(), nullptr,
                            nullptr, nullptr, nullptr, nullptr, display_name.c_str())) {
    QORV_LOG_ERROR("ChangeServiceConfig failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
    CloseServiceHandle(service);
    return nullptr;
  }
  // The open handle passes to the caller, which closes it just as it would one from
  // CreateServiceW.
  return service;
}

}  // namespace

// The clock has no state of its own, so one instance, built at the first call, serves every wait
// and the reference stays valid.
service_wait_clock& system_service_wait_clock() {
  static system_clock_impl clock;
  return clock;
}

// A tenth of the service's own hint, held between 1 and 10 seconds: a hint of 30000 gives 3000, a
// hint of 0 gives 1000 (no busy polling), and 200000 gives 10000 instead of 20000.
DWORD service_wait_interval(DWORD wait_hint) { return std::clamp<DWORD>(wait_hint / 10, 1000, 10000); }

// Creates the service or brings an existing one to the same configuration, and returns true once
// either is done. It does not start the service; auto start takes effect at the next boot, and
// start_service can start it sooner.
bool install_service(const std::string& name, const std::string& display_name, const std::string& binary_path,
                     bool kernel_driver) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    QORV_LOG_ERROR("OpenSCManager failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  QORV_LOG_INFO("Creating service %s with path %s and display %s\n", name.c_str(), binary_path.c_str(),
                display_name.c_str());
  const std::wstring wide_name = util::platform::to_wstring(name);
  const std::wstring wide_display = util::platform::to_wstring(display_name);
  const std::wstring wide_path = util::platform::to_wstring(binary_path);
  const DWORD type = kernel_driver ? SERVICE_KERNEL_DRIVER : SERVICE_WIN32_OWN_PROCESS;
  // The handle is used for more than creation: READ_CONTROL and WRITE_DAC let
  // add_permissions_to_service read and replace the access list, SERVICE_CHANGE_CONFIG allows the
  // configuration calls, and Windows demands SERVICE_START for setting a restart action.
  const DWORD access = WRITE_DAC | READ_CONTROL | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG;
  // A service still on its way down is given time to finish first. The wait reports nothing back,
  // so creation is tried however it ended.
  wait_for_service_stop(manager, wide_name);
  SC_HANDLE service = CreateServiceW(manager, wide_name.c_str(), wide_display.c_str(), access, type,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wide_path.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (service == nullptr) {
    // Taken before the log call, which could overwrite the thread's last error, because the branch
    // below depends on it.
    const DWORD error = GetLastError();
    QORV_LOG_ERROR("CreateService failed w/err 0x%08lx\n", static_cast<unsigned long>(error));
    // Only a service of the same name is taken over. Other failures, such as one marked for
    // deletion or a display name already in use, leave `service` null and end in false.
    if (error == ERROR_SERVICE_EXISTS) {
      QORV_LOG_INFO("Service %s exists; updating its configuration.\n", name.c_str());
      service = reconfigure_existing(manager, wide_name, wide_display, wide_path, type, access);
    }
    if (service == nullptr) {
      CloseServiceHandle(manager);
      return false;
    }
  }
  QORV_LOG_INFO("%s is installed.\n", name.c_str());
  // From here on a new and an existing service are treated alike, so an update applies the
  // permission and the restart rule again.
  add_permissions_to_service(service, kEveryone, SERVICE_START);
  SC_ACTION restart{SC_ACTION_RESTART, kRestartDelayMs};
  // INFINITE as the reset period means the failure count is never set back. With a single action
  // in the list, Windows repeats that action for later failures too, so the second and tenth
  // failures are handled like the first.
  SERVICE_FAILURE_ACTIONSW actions{INFINITE, nullptr, nullptr, 1, &restart};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  QORV_LOG_INFO("%s is set to automatically restart after %d milliseconds.\n", name.c_str(),
                static_cast<int>(kRestartDelayMs));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return true;
}

// Reads the service's access list, merges one entry into it and writes it back. Nothing is
// returned: on failure the service keeps its old list. The handle needs READ_CONTROL and
// WRITE_DAC.
void add_permissions_to_service(SC_HANDLE service, const std::wstring& sid_text, DWORD access_mask) {
  DWORD needed = 0;
  // A call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and to put the
  // required size in `needed`; another error means there is no size to allocate by.
  if (!QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    QORV_LOG_ERROR("QueryServiceObjectSecurity failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
    return;
  }
  HANDLE heap = GetProcessHeap();
  auto* buffer = static_cast<PSECURITY_DESCRIPTOR>(HeapAlloc(heap, HEAP_ZERO_MEMORY, needed));
  if (buffer == nullptr) return;
  PSID sid = nullptr;
  PACL new_dacl = nullptr;
  // The steps run in a lambda so that an early return from one of them still reaches the frees
  // below. `sid` and `new_dacl` start as null, which tells those frees what was really allocated.
  [&] {
    if (!QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, buffer, needed, &needed)) {
      QORV_LOG_ERROR("QueryServiceObjectSecurity failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
      return;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into `buffer` and is not an allocation of its own: it is never freed by
    // itself, and `buffer` must outlive the merge.
    if (!GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted)) {
      QORV_LOG_ERROR("GetSecurityDescriptorDacl failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
      return;
    }
    if (!ConvertStringSidToSidW(sid_text.c_str(), &sid)) {
      QORV_LOG_ERROR("ConvertStringSidToSid failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
      return;
    }
    EXPLICIT_ACCESS_W entry{};
    // The trustee stores the pointer and does not copy the SID, so `sid` has to live until the
    // merge is done.
    BuildTrusteeWithSidW(&entry.Trustee, sid);
    entry.grfAccessPermissions = access_mask;
    // SET_ACCESS replaces what the list held for this SID, while GRANT_ACCESS would add to it: an
    // earlier grant of SERVICE_QUERY_STATUS is gone when `access_mask` is SERVICE_START alone.
    // Entries of other SIDs are kept.
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    // This function returns its error and does not set the thread's last error, hence the copy by
    // hand.
    if (DWORD error = SetEntriesInAclW(1, &entry, dacl, &new_dacl); error != ERROR_SUCCESS) {
      SetLastError(error);
      QORV_LOG_ERROR("SetEntriesInAcl failed w/err 0x%08lx\n", static_cast<unsigned long>(error));
      return;
    }
    SECURITY_DESCRIPTOR descriptor{};
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
      QORV_LOG_ERROR("InitializeSecurityDescriptor failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
      return;
    }
    // The descriptor refers to `new_dacl` without copying it, so the list may be freed only after
    // SetServiceObjectSecurity.
    if (!SetSecurityDescriptorDacl(&descriptor, TRUE, new_dacl, FALSE)) {
      QORV_LOG_ERROR("SetSecurityDescriptorDacl failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
      return;
    }
    if (!SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, &descriptor))
      QORV_LOG_ERROR("SetServiceObjectSecurity failed w/err 0x%08lx\n", static_cast<unsigned long>(GetLastError()));
  }();
  HeapFree(heap, 0, buffer);
  // The SID and the new list come from LocalAlloc inside the Windows calls, the buffer from the
  // process heap; each has to go back to its own allocator.
  if (sid != nullptr) LocalFree(sid);
  if (new_dacl != nullptr) LocalFree(new_dacl);
}

// Opens the service by name for the overload below and closes both handles afterwards. The outcome
// appears only in the log.
void start_service(const std::string& name, service_wait_clock& clock) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    QORV_LOG_ERROR("Failed to open the service control manager: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return;
  }
  const std::wstring wide_name = util::platform::to_wstring(name);
  SC_HANDLE service = OpenServiceW(manager, wide_name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    QORV_LOG_ERROR("Failed to open the service \"%s\" handle: 0x%08lX\n", name.c_str(),
                   static_cast<unsigned long>(GetLastError()));
  } else {
    start_service(manager, service, clock);
    if (!CloseServiceHandle(service))
      QORV_LOG_WARN("Failed to close the service \"%s\" handle: 0x%08lX\n", name.c_str(),
                    static_cast<unsigned long>(GetLastError()));
  }
  if (!CloseServiceHandle(manager))
    QORV_LOG_WARN("Failed to close the service control manager handle: 0x%08lX\n",
                  static_cast<unsigned long>(GetLastError()));
}

void start_service(SC_HANDLE, SC_HANDLE service, service_wait_clock& clock) {
  SERVICE_STATUS_PROCESS status{};
  if (!query(service, status)) return;
  // Every other state ends here, so a service that is paused or already starting is left alone as
  // well.
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
    QORV_LOG_ERROR("Cannot start the service because it is already running\n");
    return;
  }
  DWORD start_tick = clock.tick_count();
  DWORD check_point = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    clock.sleep(service_wait_interval(status.dwWaitHint));
    if (!query(service, status)) return;
    // A checkpoint that has grown shows progress and starts the time allowance anew.
    if (status.dwCheckPoint > check_point) {
      start_tick = clock.tick_count();
      check_point = status.dwCheckPoint;
    } else if (clock.tick_count() - start_tick > status.dwWaitHint) {
      QORV_LOG_ERROR("Timeout waiting for service to stop\n");
      return;
    }
  }
  // Success means only that the start was accepted, which is why the state is read again and
  // followed below.
  if (!StartServiceW(service, 0, nullptr)) {
    QORV_LOG_ERROR("StartService failed (%d)\n", static_cast<int>(GetLastError()));
    return;
  }
  QORV_LOG_INFO("Service start pending...\n");
  if (!query(service, status)) return;
  start_tick = clock.tick_count();
  check_point = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_START_PENDING) {
    clock.sleep(service_wait_interval(status.dwWaitHint));
    SERVICE_STATUS_PROCESS next{};
    // `status` keeps the last good answer when a query fails, and the report at the end then shows
    // that one.
    if (!query(service, next)) break;
    status = next;
    // The tick difference is unsigned and stays right when the counter wraps: from 0xFFFFFF00 to
    // 0x100 it gives 512.
    if (status.dwCheckPoint > check_point) {
      start_tick = clock.tick_count();
      check_point = status.dwCheckPoint;
    } else if (clock.tick_count() - start_tick > status.dwWaitHint) {
      // Leaving here does not yet mean failure: a service that reached SERVICE_RUNNING in this
      // round with a hint of 0 also comes this way, and the state check below still counts it as
      // started.
      break;
    }
  }
  if (status.dwCurrentState == SERVICE_RUNNING) {
    QORV_LOG_INFO("Service started successfully.\n");
  } else {
    QORV_LOG_ERROR("Service not started. \nCurrent State: %d\nExit Code: %d\nCheck Point: %d\nWait Hint: %d\n",
                   static_cast<int>(status.dwCurrentState), static_cast<int>(status.dwWin32ExitCode),
                   static_cast<int>(status.dwCheckPoint), static_cast<int>(status.dwWaitHint));
  }
}

// Waits only for a stop already under way and never asks for one; a service in another state
// returns at once.
void wait_for_service_stop(SC_HANDLE manager, const std::wstring& name, service_wait_clock& clock) {
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), GENERIC_READ);
  // A service that cannot be opened, as on a first installation, leaves nothing to wait for.
  if (service == nullptr) return;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) {
    CloseServiceHandle(service);
    return;
  }
  const DWORD start_tick = clock.tick_count();
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    QORV_LOG_INFO("Service %ls stop pending...\n", name.c_str());
    clock.sleep(service_wait_interval(status.dwWaitHint));
    if (!QueryServiceStatus(service, &status)) {
      QORV_LOG_ERROR("QueryServiceStatus failed (%d)\n", static_cast<int>(GetLastError()));
      break;
    }
    // Tested before the time limit, so a stop seen in a late round still counts. The limit is
    // looked at only after a sleep of up to 10 seconds, so the wait can overrun it by about one
    // interval.
    if (status.dwCurrentState == SERVICE_STOPPED) {
      QORV_LOG_INFO("Service stopped successfully.\n");
    } else if (clock.tick_count() - start_tick > kStopWaitLimitMs) {
      QORV_LOG_ERROR("Service stop timed out.\n");
      break;
    }
  }
  if (status.dwCurrentState == SERVICE_RUNNING) QORV_LOG_ERROR("Service %ls is running\n", name.c_str());
  CloseServiceHandle(service);
}

}  // namespace qorv::windows
