// What runs of a service: start, status, stop. A run is kept in
// <root>/objects/services/<key>.run (JSON: pid, the process's start time, whether a stop was asked,
// the last exit codes); the program reports its state in <key>.status.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "descriptors/descriptor.h"
#include "environment_block.h"
#include "owner_only_file.h"
#include "process_object.h"
#include "root_paths.h"
#include "service_objects.h"
#include "text.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"
#include "winapi/process.h"
#include "winapi/registry.h"

namespace qorv::winapi::detail {
namespace {

// The state a program reports until it reports one of its own, as the platform shows a service
// whose program has not yet called in.
constexpr DWORD kInitialWaitHint = 2000;

struct Run {
  long long pid = 0;
  unsigned long long start_time = 0;  // field 22 of /proc/<pid>/stat, against pid reuse
  bool stop_requested = false;
  bool ever_started = false;
  DWORD exit_code = ERROR_SERVICE_NEVER_STARTED;
  DWORD service_exit_code = 0;
};

std::filesystem::path services_folder() { return shared_folder("objects/services"); }

// A file name for the service: its upper-cased name, characters outside a small safe set
// replaced, and a hash of the whole name so that different names never share a file.
std::string file_key(const std::wstring& name) {
  const std::string upper = to_utf8(upcase(name));
  std::string key;
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : upper) {
    hash = (hash ^ c) * 1099511628211ull;
    if (key.size() < 64) key.push_back(std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_');
  }
  char suffix[24];
  std::snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(hash));
  return key + suffix;
}

std::filesystem::path run_path(const std::wstring& name) { return services_folder() / (file_key(name) + ".run"); }
std::filesystem::path status_path(const std::wstring& name) {
  return services_folder() / (file_key(name) + ".status");
}

// Far more than a run's record holds.
constexpr std::size_t kRunRecordLimit = 4096;

// A service without a record has never run. A record that stands there but cannot be read or is
// damaged throws: taken for "never ran", a live program would be started again and its record
// written over.
Run load_run(const std::wstring& name) {
  Run run;
  const std::filesystem::path path = run_path(name);
  if (nothing_at(path)) return run;
  auto json = nlohmann::json::parse(read_root_file(path, kRunRecordLimit), nullptr, false);
  if (!json.is_object()) throw std::runtime_error("the service record " + path.string() + " is damaged");
  run.pid = json.value("pid", 0LL);
  run.start_time = json.value("start_time", 0ULL);
  run.stop_requested = json.value("stop_requested", false);
  run.ever_started = json.value("ever_started", false);
  run.exit_code = json.value("exit_code", static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  run.service_exit_code = json.value("service_exit_code", 0u);
  return run;
}

void save_run(const std::wstring& name, const Run& run) {
  nlohmann::json json = {{"pid", run.pid},
                         {"start_time", run.start_time},
                         {"stop_requested", run.stop_requested},
                         {"ever_started", run.ever_started},
                         {"exit_code", run.exit_code},
                         {"service_exit_code", run.service_exit_code}};
  const auto path = run_path(name);
  const auto temp = path.string() + ".tmp";
  // Readable by all, writable by its owner alone whatever the umask.
  descriptors::descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  const std::string text = json.dump();
  const bool written =
      ::fchmod(fd.get(), 0644) == 0 && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
  fd.reset();
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// The start time of a live (not zombie) process, or nothing.
std::optional<unsigned long long> live_start_time(long long pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::stoull(field);
  return std::nullopt;
}

bool runs(const Run& run) {
  auto started = live_start_time(run.pid);
  return started && *started == run.start_time;
}

// Far more than a report's line holds.
constexpr std::size_t kReportLimit = 4096;

// The program's last report, or nothing while it has made none. A report that stands there but
// cannot be read whole (a link, a FIFO, a folder, past the bound) or holds no report throws: the
// service's state is then unknown, never "start pending" or an exit the program did not report,
// and the file stays for whoever looks into it.
std::optional<ServiceReport> read_reported(const std::wstring& name) {
  const std::filesystem::path path = status_path(name);
  if (nothing_at(path)) return std::nullopt;
  auto report = parse_service_report(read_root_file(path, kReportLimit));
  if (!report) throw std::runtime_error("the service's report " + path.string() + " is damaged");
  return report;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

DWORD service_type_of(const std::wstring& name, DWORD& error) {
  ServiceKey key;
  error = open_service_key(name, KEY_READ, key);
  if (error != ERROR_SUCCESS) return 0;
  return read_dword(key.get(), L"Type").value_or(SERVICE_WIN32_OWN_PROCESS);
}

}  // namespace

ServicesLock::ServicesLock() {
  // Owner only: a lock any uid could open, it could hold for good. One an older build left open to
  // others is narrowed where only root's processes hold it, else replaced: a descriptor she kept of
  // it then holds nothing up.
  {
    const descriptors::descriptor folder(::open(services_folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const descriptors::descriptor root(::open(machine_root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder && root && keep_owner_only(folder.get(), ".lock", true, root.get()) == 0)
      fd_.reset(::openat(folder.get(), ".lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  if (fd_)
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
}

void forget_service_runs(const std::wstring& name) {
  std::error_code ignored;
  std::filesystem::remove(run_path(name), ignored);
  std::filesystem::remove(status_path(name), ignored);
}

SERVICE_STATUS_PROCESS current_service_status(const std::wstring& name, DWORD service_type) {
  SERVICE_STATUS_PROCESS status{};
  status.dwServiceType = service_type;
  status.dwCurrentState = SERVICE_STOPPED;
  Run run = load_run(name);
  if (run.pid != 0 && runs(run)) {
    auto reported = read_reported(name);
    if (!reported) {
      status.dwCurrentState = SERVICE_START_PENDING;
      status.dwWaitHint = kInitialWaitHint;
      status.dwProcessId = static_cast<DWORD>(run.pid);
      return status;
    }
    if (reported->state != SERVICE_STOPPED) {
      status.dwCurrentState = reported->state;
      status.dwCheckPoint = reported->check_point;
      status.dwWaitHint = reported->wait_hint;
      status.dwControlsAccepted = reported->state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
      status.dwProcessId = static_cast<DWORD>(run.pid);
      return status;
    }
  }
  if (run.pid != 0) {
    // The run has ended (or reported its end): settle it once.
    auto reported = read_reported(name);
    if (reported && reported->state == SERVICE_STOPPED) {
      run.exit_code = reported->win32_exit_code;
      run.service_exit_code = reported->service_exit_code;
    } else {
      run.exit_code = run.stop_requested ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED;
      run.service_exit_code = 0;
    }
    const bool still_running = runs(run);
    run.pid = still_running ? run.pid : 0;
    if (!still_running) {
      std::error_code ignored;
      std::filesystem::remove(status_path(name), ignored);
      save_run(name, run);
      ServiceKey key;
      if (open_service_key(name, KEY_READ, key) == ERROR_SUCCESS && read_dword(key.get(), L"DeleteFlag").value_or(0)) {
        key = ServiceKey();
        remove_service_record(name);
      }
    }
  }
  status.dwWin32ExitCode = run.exit_code;
  status.dwServiceSpecificExitCode = run.service_exit_code;
  return status;
}

}  // namespace qorv::winapi::detail

namespace qorv::winapi {

std::optional<ServiceReport> parse_service_report(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  DWORD numbers[5] = {};
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    if (count == 5 || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    if (i < text.size() && text[i] != ' ' && text[i] != '\t') return std::nullopt;
    numbers[count++] = static_cast<DWORD>(value);
  }
  if (count < 3 || numbers[0] < SERVICE_STOPPED || numbers[0] > SERVICE_PAUSED) return std::nullopt;
  return ServiceReport{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
}

std::string format_service_report(const ServiceReport& report) {
  return std::to_string(report.state) + " " + std::to_string(report.check_point) + " " +
         std::to_string(report.wait_hint) + " " + std::to_string(report.win32_exit_code) + " " +
         std::to_string(report.service_exit_code);
}

}  // namespace qorv::winapi

using namespace qorv::winapi::detail;

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD bytes,
                                 LPDWORD bytes_needed) {
  auto entry = service_with_access(service, SERVICE_QUERY_STATUS);
  if (!entry) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
  if (bytes_needed == nullptr) return fail(ERROR_INVALID_ADDRESS);
  *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || bytes < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  try {
    ServicesLock lock;
    DWORD error = ERROR_SUCCESS;
    const DWORD type = service_type_of(entry->name, error);
    if (error != ERROR_SUCCESS) return fail(error);
    const SERVICE_STATUS_PROCESS status = current_service_status(entry->name, type);
    std::memcpy(buffer, &status, sizeof(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (status == nullptr) return fail(ERROR_INVALID_ADDRESS);
  SERVICE_STATUS_PROCESS full{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full), sizeof(full), &needed))
    return FALSE;
  std::memcpy(status, &full, sizeof(SERVICE_STATUS));
  return TRUE;
}

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
  auto entry = service_with_access(service, SERVICE_START);
  if (!entry) return FALSE;
  try {
    ServicesLock lock;
    ServiceKey key;
    if (DWORD error = open_live_service_key(entry->name, KEY_READ, key); error != ERROR_SUCCESS) return fail(error);
    const DWORD type = read_dword(key.get(), L"Type").value_or(SERVICE_WIN32_OWN_PROCESS);
    if (read_dword(key.get(), L"Start").value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED)
      return fail(ERROR_SERVICE_DISABLED);
    if (type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER) return fail(ERROR_NOT_SUPPORTED);
    if (current_service_status(entry->name, type).dwCurrentState != SERVICE_STOPPED)
      return fail(ERROR_SERVICE_ALREADY_RUNNING);
    auto image = read_text(key.get(), L"ImagePath");
    if (!image || image->empty()) return fail(ERROR_FILE_NOT_FOUND);
    std::wstring command(32768, L'\0');
    DWORD chars = ExpandEnvironmentStringsW(image->c_str(), command.data(), static_cast<DWORD>(command.size()));
    if (chars == 0 || chars > command.size()) return fail(ERROR_FILENAME_EXCED_RANGE);
    command.resize(chars - 1);

    std::error_code ignored;
    std::filesystem::remove(status_path(entry->name), ignored);
    auto entries = environment_entries();
    entries.emplace_back(L"QORV_SERVICE_NAME", entry->name);
    entries.emplace_back(L"QORV_SERVICE_STATUS", from_utf8(status_path(entry->name).string()));
    std::wstring block = make_environment_block(entries);
    // Services start in the system folder when the machine root has one.
    const std::wstring system_folder = L"C:\\Windows\\System32";
    const bool have_system_folder = std::filesystem::is_directory(qorv::winapi::to_linux_path(std::wstring_view(system_folder)));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;  // no standard streams, as a service has none
    PROCESS_INFORMATION info{};
    // The service runs as the system: its program is the opened file judged, never one put at
    // its path later by someone else.
    if (!create_process_of_opened_program(command.data(), DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                          have_system_folder ? system_folder.c_str() : nullptr, &startup, &info))
      return FALSE;  // the start's error
    Run run = load_run(entry->name);
    run.pid = info.dwProcessId;
    run.start_time = live_start_time(info.dwProcessId).value_or(0);
    run.stop_requested = false;
    run.ever_started = true;
    run.exit_code = ERROR_SUCCESS;
    run.service_exit_code = 0;
    save_run(entry->name, run);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      if (control < 128 || control > 255) return fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (status == nullptr) return fail(ERROR_INVALID_ADDRESS);
  auto entry = service_with_access(service, needed);
  if (!entry) return FALSE;
  try {
    ServicesLock lock;
    DWORD error = ERROR_SUCCESS;
    const DWORD type = service_type_of(entry->name, error);
    if (error != ERROR_SUCCESS) return fail(error);
    SERVICE_STATUS_PROCESS now = current_service_status(entry->name, type);
    std::memcpy(status, &now, sizeof(SERVICE_STATUS));
    if (now.dwCurrentState == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE);
    if (now.dwCurrentState == SERVICE_START_PENDING || now.dwCurrentState == SERVICE_STOP_PENDING)
      return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (control == SERVICE_CONTROL_INTERROGATE) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    if (control != SERVICE_CONTROL_STOP || !(now.dwControlsAccepted & SERVICE_ACCEPT_STOP))
      return fail(ERROR_INVALID_SERVICE_CONTROL);
    Run run = load_run(entry->name);
    run.stop_requested = true;
    save_run(entry->name, run);
    if (::kill(static_cast<pid_t>(run.pid), SIGTERM) != 0 && errno != ESRCH) return fail(ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}
