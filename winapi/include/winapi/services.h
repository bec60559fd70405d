#pragma once
// The service control manager (winsvc.h). Service records live in the registry as the platform
// keeps them, under HKLM\SYSTEM\CurrentControlSet\Services\<name> ("Type", "Start",
// "ErrorControl", "ImagePath", "DisplayName", "ObjectName", "Description", "FailureActions",
// "FailureCommand", "RebootMessage", "DependOnService", "DeleteFlag", and the descriptor in
// "Security\Security"), so every process of a machine root sees the same services.
//
// A started service is the program of its ImagePath, split by the platform's command-line rules
// and spawned detached; what runs is kept in <root>/objects/services/. The program reports its
// state by writing one line to the file named by the environment variable QORV_SERVICE_STATUS
// (write a temporary file and rename it onto that name):
//   <state> <check point> <wait hint ms> [<win32 exit code> [<service exit code>]]
// Until it reports, a live program is START_PENDING (check point 0, wait hint 2000). A stop
// control sends it SIGTERM; it may then report STOP_PENDING with growing check points. When the
// program ends the service is STOPPED: with the exit code it reported, with 0 after a stop
// request, else with ERROR_PROCESS_ABORTED. The report of a recorded run that stands there but
// cannot be read (a link, a FIFO or a folder at the name, more than 4 KiB, a first line that is
// not a report) is kept, and asking, starting, stopping or deleting the service fails while it
// stands, as with a run record that cannot be read.
//
// Not modelled: kernel and file-system drivers are recorded but never loaded (starting one fails
// with ERROR_NOT_SUPPORTED); no service accounts or passwords (the program runs as the caller's
// user); start arguments are not passed on; pause, continue and user controls are refused; the
// kept descriptor is not enforced (any process may open any service). Creating a service needs an
// elevated or service process, as on the platform.

#include <optional>
#include <string>
#include <string_view>

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/security.h"
#include "winapi/security_descriptor.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;

inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_NEVER_STARTED = 1077;
inline constexpr DWORD ERROR_DUPLICATE_SERVICE_NAME = 1078;

// Rights on the manager.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Rights on a service.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls and the controls a service accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// Failure actions (ChangeServiceConfig2W). The registry value "FailureActions" holds them in the
// platform's stored form: reset period, two zero words, the action count, 20 (where the actions
// begin), then (type, delay) per action, all 32-bit little-endian.
enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };
struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;
};
using LPSC_ACTION = SC_ACTION*;
struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;
  LPWSTR lpRebootMsg;  // null: unchanged; empty: removed
  LPWSTR lpCommand;    // null: unchanged; empty: removed
  DWORD cActions;
  SC_ACTION* lpsaActions;  // null: unchanged; with cActions 0: removed
};
using LPSERVICE_FAILURE_ACTIONSW = SERVICE_FAILURE_ACTIONSW*;
struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;  // null: unchanged; empty: removed
};
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;

// The configuration as QueryServiceConfigW answers it; the texts point into the same buffer.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

// `machine` must be null or name this computer; `database` null or "ServicesActive".
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                                DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path,
                                LPCWSTR load_order_group, LPDWORD tag_id, LPCWSTR dependencies,
                                LPCWSTR account_name, LPCWSTR password);
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL WINAPI CloseServiceHandle(SC_HANDLE handle);
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type, DWORD error_control,
                                 LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag_id,
                                 LPCWSTR dependencies, LPCWSTR account_name, LPCWSTR password,
                                 LPCWSTR display_name);
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
BOOL WINAPI QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bytes,
                                LPDWORD bytes_needed);
BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD bytes,
                                 LPDWORD bytes_needed);
BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
// Marks the service for deletion; its record goes once it no longer runs.
BOOL WINAPI DeleteService(SC_HANDLE service);
BOOL WINAPI QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                       PSECURITY_DESCRIPTOR descriptor, DWORD bytes, LPDWORD bytes_needed);
BOOL WINAPI SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor);

namespace qorv::winapi {

// One status report of a service program, as it writes it to its QORV_SERVICE_STATUS file.
struct ServiceReport {
  DWORD state = 0;
  DWORD check_point = 0;
  DWORD wait_hint = 0;
  DWORD win32_exit_code = 0;
  DWORD service_exit_code = 0;
};
// The report in the first line of `text`: three to five decimal numbers (each within 32 bits)
// separated by blanks, the state one of SERVICE_STOPPED .. SERVICE_PAUSED. Nothing for any other
// text.
std::optional<ServiceReport> parse_service_report(std::string_view text);
// The first line of a report as a program writes it.
std::string format_service_report(const ServiceReport& report);

}  // namespace qorv::winapi
