// The service control manager's records: handles, creation, configuration, deletion and the
// services' descriptors, all kept in the registry as the platform keeps them.
#include "winapi/services.h"

#include <cstring>
#include <map>
#include <mutex>

#include "security_descriptor_value.h"
#include "service_objects.h"
#include "text.h"
#include "winapi/acl.h"
#include "winapi/machine_root.h"
#include "winapi/registry.h"

namespace qorv::winapi::detail {
namespace {

constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services";
// What the platform gives a new service: SYSTEM and Administrators manage it, interactive and
// service logons may query it.
constexpr const wchar_t* kDefaultServiceSddl =
    L"O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    L"(A;;CCLCSWLOCRRC;;;SU)";

// Guards the handle table and the counter in insert_handle. It is not recursive, so code holding
// it must not call service_handle or insert_handle.
std::mutex& handles_mutex() {
  static std::mutex m;
  return m;
}
// The map is allocated once and not destroyed, so it is still usable by calls made while the
// process shuts down.
std::map<ULONG_PTR, ServiceHandleEntry>& handles() {
  static auto* map = new std::map<ULONG_PTR, ServiceHandleEntry>();
  return *map;
}

// Handles are numbers rather than pointers: the first is 0x5C0004 and each later one is 4 higher.
// A closed handle's number is not handed out again, so a stale handle is simply not found instead
// of reaching another service.
SC_HANDLE insert_handle(ServiceHandleEntry entry) {
  static ULONG_PTR next = 0x5C0000;
  std::lock_guard<std::mutex> lock(handles_mutex());
  next += 4;
  handles()[next] = std::move(entry);
  return reinterpret_cast<SC_HANDLE>(next);
}

// Turns generic rights into the manager's own and then drops the top byte, where the generic bits
// and MAXIMUM_ALLOWED sit. Connecting is always included. GENERIC_READ becomes 0x20015: read
// control, query lock status, enumerate and connect.
DWORD map_manager_access(DWORD access) {
  if (access & GENERIC_READ) access |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE) access |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) access |= STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= SC_MANAGER_ALL_ACCESS;
  return (access & 0x00FFFFFF) | SC_MANAGER_CONNECT;
}

// The same mapping for a service handle, but with no right added unasked: 0 stays 0.
// GENERIC_EXECUTE becomes 0x20170, which covers start, stop, pause and user-defined controls.
DWORD map_service_access(DWORD access) {
  if (access & GENERIC_READ)
    access |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) access |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    access |= STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
              SERVICE_USER_DEFINED_CONTROL;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= SERVICE_ALL_ACCESS;
  return access & 0x00FFFFFF;
}

bool privileged() {
  auto info = current_machine_info();
  return info->elevated || info->service;
}

// The name becomes one component of a registry path, so a backslash in it would reach into another
// key. Null, empty and names over 256 characters are refused as well.
bool valid_name(LPCWSTR name) {
  if (name == nullptr) return false;
  std::wstring_view text(name);
  return !text.empty() && text.size() <= 256 && text.find_first_of(L"\\/") == std::wstring_view::npos;
}

DWORD set_dword(HKEY key, const wchar_t* name, DWORD value) {
  return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}
// The size is in bytes and counts the closing NUL, as the registry expects of text values.
DWORD set_text(HKEY key, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
  return static_cast<DWORD>(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))));
}
DWORD set_binary(HKEY key, const wchar_t* name, const std::string& bytes) {
  return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                                           static_cast<DWORD>(bytes.size())));
}
// A list of NUL-ended texts closed by one more NUL, as REG_MULTI_SZ takes it.
DWORD set_multi(HKEY key, const wchar_t* name, LPCWSTR list) {
  // Counts each text with its NUL until an empty text ends the list. For A and B that gives 2,
  // then 4, and the closing NUL added below makes 5 characters. The caller's list must really end
  // in two NULs, or the scan runs past it.
  size_t chars = 0;
  while (list[chars] != L'\0') chars += std::wcslen(list + chars) + 1;
  return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                                           static_cast<DWORD>((chars + 1) * sizeof(WCHAR))));
}

std::wstring text_or(HKEY key, const wchar_t* name, const std::wstring& fallback) {
  auto value = read_text(key, name);
  return value ? *value : fallback;
}

// Whether another service than `name` shows `display_name` (compared as names are, ignoring case)
// or has it as its name.
bool display_name_taken(const std::wstring& name, const std::wstring& display_name) {
  // Names and display names share one space here, so a new display name may not equal another
  // service's key name either. Callers hold ServicesLock, so the answer still stands when they
  // write. If the Services key cannot be opened, nothing counts as taken.
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return false;
  ServiceKey keep(services);
  for (DWORD i = 0;; ++i) {
    WCHAR other[QORV_MAX_KEY_NAME + 1];
    // RegEnumKeyExW overwrites this with the length of the name it found, so it has to be set back
    // to the full buffer size on each round.
    DWORD chars = QORV_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(services, i, other, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // The service's own key is skipped, so that a service can keep or set again the display name
    // it already has.
    if (iequals(other, name)) continue;
    if (iequals(other, display_name)) return true;
    ServiceKey key;
    if (open_service_key(other, KEY_READ, key) != ERROR_SUCCESS) continue;
    if (auto shown = read_text(key.get(), L"DisplayName"); shown && iequals(*shown, display_name)) return true;
  }
  return false;
}

// The interactive flag is ignored only when matching the two program types, so 0x110 (own process,
// interactive) passes. Drivers are compared with the full value, so 0x101 does not.
bool valid_type(DWORD type) {
  const DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  const bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  const bool driver = type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER;
  return win32 || driver;
}

bool is_driver(DWORD type) { return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER; }

// Boot and system start are for drivers only.
bool valid_start(DWORD start, DWORD type) {
  // Start values run from 0 (boot) through system, automatic and manual to 4 (disabled), which
  // lets ranges do the check: a driver may use 0 to 4, a program 2 to 4.
  if (start > SERVICE_DISABLED) return false;
  return is_driver(type) || start >= SERVICE_AUTO_START;
}

// The failure actions in their stored form.
std::string failure_actions_bytes(DWORD reset_period, const SC_ACTION* actions, DWORD count) {
  // Five little-endian DWORDs form a 20-byte header, followed by 8 bytes for each action, so two
  // actions make 36 bytes. The reboot message and the command are not in this block;
  // ChangeServiceConfig2W stores them as separate values.
  std::string out;
  auto put = [&out](DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(reset_period);
  put(0);
  put(0);
  put(count);
  put(20);  // where the actions begin
  for (DWORD i = 0; i < count; ++i) {
    put(static_cast<DWORD>(actions[i].Type));
    put(actions[i].Delay);
  }
  return out;
}

// Sets the last error and gives back FALSE, so that a BOOL function can fail in a single return
// statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

ServiceKey::~ServiceKey() {
  if (key_ != nullptr) RegCloseKey(key_);
}

ServiceKey& ServiceKey::operator=(ServiceKey&& other) noexcept {
  // Without this check a self-assignment would close the key it is about to keep. Assigning an
  // empty ServiceKey is how callers close a key before the end of its scope.
  if (this != &other) {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

// Returns a copy taken under the mutex, so the caller's entry stays usable even if another thread
// closes the handle in the meantime.
std::optional<ServiceHandleEntry> service_handle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(handles_mutex());
  auto it = handles().find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == handles().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return it->second;
}

std::optional<ServiceHandleEntry> service_with_access(SC_HANDLE handle, DWORD needed) {
  auto entry = service_handle(handle);
  if (!entry) return std::nullopt;
  // A manager handle is in the table but names no service, so it counts as an invalid handle here
  // rather than as one lacking rights.
  if (entry->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // Every bit of `needed` must be present; holding some of them is not enough.
  if ((entry->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return entry;
}

// A missing key is reported as a missing service and other registry errors pass through unchanged.
// `out` is assigned only on success. A service marked for deletion still opens here; callers that
// must refuse it use open_live_service_key.
DWORD open_service_key(const std::wstring& name, REGSAM access, ServiceKey& out) {
  HKEY key = nullptr;
  const std::wstring path = std::wstring(kServicesKey) + L"\\" + name;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  out = ServiceKey(key);
  return ERROR_SUCCESS;
}

DWORD open_live_service_key(const std::wstring& name, REGSAM access, ServiceKey& out) {
  if (DWORD error = open_service_key(name, access, out); error != ERROR_SUCCESS) return error;
  // The flag is read from the key just opened, so `out` holds an open key even when the answer is
  // ERROR_SERVICE_MARKED_FOR_DELETE. A missing flag counts as not marked.
  return read_dword(out.get(), L"DeleteFlag").value_or(0) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SUCCESS;
}

std::optional<DWORD> read_dword(HKEY key, const wchar_t* value) {
  // `size` tells the registry how much room there is, so a value longer than a DWORD fails instead
  // of overrunning `data`. A value of another type is treated as absent.
  DWORD type = 0, data = 0, size = sizeof(data);
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return data;
}

// Asks for the size first and then for the data. The type is not checked, which is what lets
// QueryServiceConfigW read a REG_MULTI_SZ list through it.
std::optional<std::string> read_binary(HKEY key, const wchar_t* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::string bytes(size, '\0');
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The second call reports what it really wrote, which may be less if the value shrank between
  // the two calls.
  bytes.resize(size);
  return bytes;
}

std::optional<std::wstring> read_text(HKEY key, const wchar_t* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  // Registry text need not be stored with its NUL. The extra zeroed character ensures that the
  // wcslen below stops inside the buffer, and the result ends at the first NUL.
  std::wstring text(size / sizeof(WCHAR) + 1, L'\0');
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(std::wcslen(text.c_str()));
  return text;
}

// The deletions' results are ignored, so removing a record that is already gone does no harm, and
// the runs are forgotten even if the Services key cannot be opened. Callers close their own key to
// the service first.
void remove_service_record(const std::wstring& name) {
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) == ERROR_SUCCESS) {
    RegDeleteTreeW(services, name.c_str());
    RegDeleteKeyW(services, name.c_str());
    RegCloseKey(services);
  }
  forget_service_runs(name);
}

}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

// Accepts only this machine, given as null, empty text, its computer name, localhost or a dot,
// with or without leading backslashes. The granted rights are fixed in the handle here, and later
// calls check against them without asking again who the caller is.
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  try {
    auto info = qorv::winapi::current_machine_info();
    if (machine != nullptr && *machine != L'\0') {
      std::wstring_view name(machine);
      while (!name.empty() && name.front() == L'\\') name.remove_prefix(1);
      if (!iequals(name, info->computer_name) && !iequals(name, L"localhost") && name != L".") {
        SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: only this machine has a manager
        return nullptr;
      }
    }
    if (database != nullptr && !iequals(database, L"ServicesActive")) {
      SetLastError(1065);  // ERROR_DATABASE_DOES_NOT_EXIST
      return nullptr;
    }
    const DWORD granted = map_manager_access(access);
    // Tested against the mapped rights, so generic requests are covered too: GENERIC_WRITE brings
    // in SC_MANAGER_CREATE_SERVICE and GENERIC_EXECUTE brings in SC_MANAGER_LOCK, and both then
    // need an elevated or service caller. GENERIC_READ does not.
    const DWORD needs_admin = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG | WRITE_DAC |
                              WRITE_OWNER | DELETE;
    if ((granted & needs_admin) && !(info->elevated || info->service)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return insert_handle({true, {}, granted});
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // no usable machine root
    return nullptr;
  }
}

// Checks the handle and the arguments before taking the lock, then writes the whole record value
// by value and rolls it back if a write fails. The new handle is made last, so a failed creation
// leaves no entry in the handle table.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                                DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path,
                                LPCWSTR load_order_group, LPDWORD tag_id, LPCWSTR dependencies,
                                LPCWSTR account_name, LPCWSTR) {
  auto entry = service_handle(manager);
  if (!entry) return nullptr;
  if (!entry->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!(entry->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!valid_name(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A null or empty display name falls back to the service name, and that fallback also goes
  // through the length and duplicate checks below.
  const std::wstring shown = display_name && *display_name ? display_name : name;
  if (shown.size() > 256 || binary_path == nullptr || *binary_path == L'\0' || !valid_type(service_type) ||
      !valid_start(start_type, service_type) || error_control > SERVICE_ERROR_CRITICAL ||
      (tag_id != nullptr && !is_driver(service_type))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    // Held from the existence check to the last write, so two processes cannot both find the name
    // free and create it.
    ServicesLock lock;
    ServiceKey existing;
    // A service marked for deletion still occupies its name until its record is removed, and gets
    // an error of its own so that the caller can tell the two cases apart.
    if (open_service_key(name, KEY_READ, existing) == ERROR_SUCCESS) {
      SetLastError(read_dword(existing.get(), L"DeleteFlag").value_or(0) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                          : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
    if (display_name_taken(name, shown)) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return nullptr;
    }
    HKEY raw = nullptr;
    const std::wstring path = std::wstring(kServicesKey) + L"\\" + name;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw,
                                 nullptr);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return nullptr;
    }
    // Takes over closing the key; `raw` stays as a plain alias for the calls below and must not be
    // closed separately.
    ServiceKey key(raw);
    // Each later write runs only while `error` is zero, so the first failure skips the rest and
    // reaches the cleanup with its code intact.
    DWORD error = set_dword(raw, L"Type", service_type);
    if (!error) error = set_dword(raw, L"Start", start_type);
    if (!error) error = set_dword(raw, L"ErrorControl", error_control);
    if (!error) error = set_text(raw, L"ImagePath", binary_path, REG_EXPAND_SZ);
    if (!error) error = set_text(raw, L"DisplayName", shown);
    if (!error && !is_driver(service_type))
      error = set_text(raw, L"ObjectName", account_name && *account_name ? account_name : L"LocalSystem");
    if (!error && load_order_group && *load_order_group) error = set_text(raw, L"Group", load_order_group);
    if (!error && dependencies && *dependencies) error = set_multi(raw, L"DependOnService", dependencies);
    if (!error) {
      // The descriptor goes into a Security subkey, which RegSetKeyValueW creates when it is
      // missing. The temporary block behind data() lives until the end of the whole call, so the
      // pointer stays valid while the registry reads it.
      Descriptor d;
      parse_sddl(kDefaultServiceSddl, d);
      error = static_cast<DWORD>(
          RegSetKeyValueW(raw, L"Security", L"Security", REG_BINARY, to_self_relative(d).data(),
                          static_cast<DWORD>(to_self_relative(d).size())));
    }
    if (error) {
      // The key is closed before its record is deleted, so no open handle to it is left. Without
      // this rollback a half-written service would block its name.
      key = ServiceKey();
      remove_service_record(name);
      SetLastError(error);
      return nullptr;
    }
    if (tag_id) *tag_id = 0;
    // Drops whatever is kept of an earlier service with this name, so that the new one does not
    // start out with the old one's runs.
    forget_service_runs(name);
    SetLastError(ERROR_SUCCESS);
    return insert_handle({false, name, map_service_access(access)});
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
}

// Opens services marked for deletion too, since the plain open_service_key is used. The key is
// opened only to prove that the service exists; the handle keeps the name, and later calls open
// the key again by it.
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  auto entry = service_handle(manager);
  if (!entry) return nullptr;
  if (!entry->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!valid_name(name)) {
    // A null name gets the error for a bad address, while an empty, overlong or slashed one gets
    // the error for a bad name.
    SetLastError(name == nullptr ? ERROR_INVALID_ADDRESS : ERROR_INVALID_NAME);
    return nullptr;
  }
  try {
    ServiceKey key;
    if (DWORD error = open_service_key(name, KEY_READ, key); error != ERROR_SUCCESS) {
      SetLastError(error);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return insert_handle({false, name, map_service_access(access)});
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle) {
  // Only the table entry goes; the service and its record are not touched. Closing the same handle
  // twice fails the second time, because the number is no longer in the table.
  std::lock_guard<std::mutex> lock(handles_mutex());
  if (handles().erase(reinterpret_cast<ULONG_PTR>(handle)) == 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// SERVICE_NO_CHANGE and null pointers leave a setting alone. An empty text clears the group or the
// dependencies, resets the display name to the service name, is ignored for the account and is
// refused for the program path.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type, DWORD error_control,
                                 LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag_id,
                                 LPCWSTR dependencies, LPCWSTR account_name, LPCWSTR, LPCWSTR display_name) {
  auto entry = service_with_access(service, SERVICE_CHANGE_CONFIG);
  if (!entry) return FALSE;
  try {
    ServicesLock lock;
    ServiceKey key;
    if (DWORD error = open_live_service_key(entry->name, KEY_ALL_ACCESS, key); error != ERROR_SUCCESS) return fail(error);
    // Settings left unchanged are filled in from the registry, so that the resulting pair is
    // checked and not just the new half. Asking for start 1 on a stored own-process service fails
    // even though the type was not passed.
    const DWORD type = service_type == SERVICE_NO_CHANGE ? read_dword(key.get(), L"Type").value_or(0) : service_type;
    const DWORD start = start_type == SERVICE_NO_CHANGE ? read_dword(key.get(), L"Start").value_or(0) : start_type;
    if (!valid_type(type) || !valid_start(start, type) ||
        (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL) ||
        (binary_path != nullptr && *binary_path == L'\0') || (tag_id != nullptr && !is_driver(type)) ||
        (display_name != nullptr && std::wcslen(display_name) > 256))
      return fail(ERROR_INVALID_PARAMETER);
    if (display_name != nullptr && *display_name != L'\0' && display_name_taken(entry->name, display_name))
      return fail(ERROR_DUPLICATE_SERVICE_NAME);
    HKEY raw = key.get();
    DWORD error = ERROR_SUCCESS;
    if (service_type != SERVICE_NO_CHANGE) error = set_dword(raw, L"Type", service_type);
    if (!error && start_type != SERVICE_NO_CHANGE) error = set_dword(raw, L"Start", start_type);
    if (!error && error_control != SERVICE_NO_CHANGE) error = set_dword(raw, L"ErrorControl", error_control);
    if (!error && binary_path != nullptr) error = set_text(raw, L"ImagePath", binary_path, REG_EXPAND_SZ);
    if (!error && load_order_group != nullptr) {
      // The result of RegDeleteValueW is not looked at, so clearing a group that was never set
      // also succeeds.
      if (*load_order_group) error = set_text(raw, L"Group", load_order_group);
      else RegDeleteValueW(raw, L"Group");
    }
    if (!error && dependencies != nullptr) {
      if (*dependencies) error = set_multi(raw, L"DependOnService", dependencies);
      else RegDeleteValueW(raw, L"DependOnService");
    }
    if (!error && account_name != nullptr && *account_name && !is_driver(type))
      error = set_text(raw, L"ObjectName", account_name);
    if (!error && display_name != nullptr)
      error = set_text(raw, L"DisplayName", *display_name ? std::wstring(display_name) : entry->name);
    if (error) return fail(error);
    if (tag_id) *tag_id = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

// Handles the description and the failure actions; other levels are refused. Null members leave
// their setting as it is and empty texts delete the stored value.
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
  auto entry = service_with_access(service, SERVICE_CHANGE_CONFIG);
  if (!entry) return FALSE;
  if (info == nullptr) return fail(ERROR_INVALID_ADDRESS);
  if (info_level != SERVICE_CONFIG_DESCRIPTION && info_level != SERVICE_CONFIG_FAILURE_ACTIONS)
    return fail(ERROR_INVALID_LEVEL);
  try {
    ServicesLock lock;
    ServiceKey key;
    if (DWORD error = open_live_service_key(entry->name, KEY_ALL_ACCESS, key); error != ERROR_SUCCESS) return fail(error);
    HKEY raw = key.get();
    DWORD error = ERROR_SUCCESS;
    if (info_level == SERVICE_CONFIG_DESCRIPTION) {
      const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
      if (description->lpDescription != nullptr) {
        if (*description->lpDescription) error = set_text(raw, L"Description", description->lpDescription);
        else RegDeleteValueW(raw, L"Description");
      }
      if (error) return fail(error);
      return TRUE;
    }
    const auto* actions = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
    // A null array leaves the stored actions and the reset period as they are, while a non-null
    // array with a count of 0 deletes them. All actions are checked before the block is written,
    // so a refused one changes nothing.
    if (actions->lpsaActions != nullptr) {
      for (DWORD i = 0; i < actions->cActions; ++i) {
        const auto type = actions->lpsaActions[i].Type;
        if (type > SC_ACTION_RUN_COMMAND) return fail(ERROR_INVALID_PARAMETER);
        // A restart action lets the manager start the service: the caller must be allowed to.
        if (type == SC_ACTION_RESTART && !(entry->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
        if (type == SC_ACTION_REBOOT && !privileged()) return fail(ERROR_PRIVILEGE_NOT_HELD);
      }
      if (actions->cActions == 0) RegDeleteValueW(raw, L"FailureActions");
      else
        error = set_binary(raw, L"FailureActions",
                           failure_actions_bytes(actions->dwResetPeriod, actions->lpsaActions, actions->cActions));
    }
    if (!error && actions->lpRebootMsg != nullptr) {
      if (*actions->lpRebootMsg) error = set_text(raw, L"RebootMessage", actions->lpRebootMsg);
      else RegDeleteValueW(raw, L"RebootMessage");
    }
    if (!error && actions->lpCommand != nullptr) {
      if (*actions->lpCommand) error = set_text(raw, L"FailureCommand", actions->lpCommand);
      else RegDeleteValueW(raw, L"FailureCommand");
    }
    if (error) return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

// Answers with the structure and its five texts in one buffer. The caller usually calls twice: the
// first call fails with ERROR_INSUFFICIENT_BUFFER but sets `bytes_needed`, the second passes a
// buffer of that size.
BOOL WINAPI QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bytes,
                                LPDWORD bytes_needed) {
  auto entry = service_with_access(service, SERVICE_QUERY_CONFIG);
  if (!entry) return FALSE;
  if (bytes_needed == nullptr) return fail(ERROR_INVALID_ADDRESS);
  try {
    ServiceKey key;
    if (DWORD error = open_service_key(entry->name, KEY_READ, key); error != ERROR_SUCCESS) return fail(error);
    HKEY raw = key.get();
    std::wstring dependencies;
    // Brings the list to exactly one NUL after the last text and one more to close it, however
    // many were stored: A and B end up as 5 characters. Without dependencies only the single
    // closing NUL is left.
    if (auto multi = read_binary(raw, L"DependOnService")) {
      dependencies.assign(reinterpret_cast<const wchar_t*>(multi->data()), multi->size() / sizeof(WCHAR));
      while (!dependencies.empty() && dependencies.back() == L'\0') dependencies.pop_back();
      dependencies.push_back(L'\0');
    }
    dependencies.push_back(L'\0');
    const std::wstring texts[] = {text_or(raw, L"ImagePath", L""), text_or(raw, L"Group", L""), dependencies,
                                  text_or(raw, L"ObjectName", L""), text_or(raw, L"DisplayName", entry->name)};
    DWORD needed = sizeof(QUERY_SERVICE_CONFIGW);
    // Entry 2, the dependencies, already contains its NULs; the other texts need one more
    // character for theirs. The copy loop below uses the same rule, and the two must agree or the
    // copy would overrun the buffer.
    for (int i = 0; i < 5; ++i) needed += static_cast<DWORD>((texts[i].size() + (i == 2 ? 0 : 1)) * sizeof(WCHAR));
    *bytes_needed = needed;
    if (config == nullptr || bytes < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    config->dwServiceType = read_dword(raw, L"Type").value_or(0);
    config->dwStartType = read_dword(raw, L"Start").value_or(0);
    config->dwErrorControl = read_dword(raw, L"ErrorControl").value_or(0);
    config->dwTagId = 0;
    // The texts start right behind the structure and the structure's pointers lead into the same
    // buffer, so they are valid only as long as the caller keeps it. The order of `fields` must
    // match that of `texts`.
    auto* cursor = reinterpret_cast<wchar_t*>(config + 1);
    LPWSTR* fields[] = {&config->lpBinaryPathName, &config->lpLoadOrderGroup, &config->lpDependencies,
                        &config->lpServiceStartName, &config->lpDisplayName};
    for (int i = 0; i < 5; ++i) {
      const size_t chars = texts[i].size() + (i == 2 ? 0 : 1);
      // Copies by length rather than up to a NUL, because the dependency list has NULs inside it.
      std::memcpy(cursor, texts[i].c_str(), chars * sizeof(WCHAR));
      *fields[i] = cursor;
      cursor += chars;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

// Marks the service first and then removes the record if nothing runs. Once marked, a service is
// refused by calls that go through open_live_service_key, so a second delete of one still running
// gives ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL WINAPI DeleteService(SC_HANDLE service) {
  auto entry = service_with_access(service, DELETE);
  if (!entry) return FALSE;
  try {
    ServicesLock lock;
    ServiceKey key;
    if (DWORD error = open_live_service_key(entry->name, KEY_ALL_ACCESS, key); error != ERROR_SUCCESS) return fail(error);
    if (DWORD error = set_dword(key.get(), L"DeleteFlag", 1); error != ERROR_SUCCESS) return fail(error);
    // The type has to be read while the key is still open. The key is then closed because the
    // status call or the removal after it may delete the record.
    const DWORD type = read_dword(key.get(), L"Type").value_or(SERVICE_WIN32_OWN_PROCESS);
    key = ServiceKey();
    // A stopped service goes at once; a running one when its program ends.
    if (current_service_status(entry->name, type).dwCurrentState == SERVICE_STOPPED)
      remove_service_record(entry->name);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

BOOL WINAPI QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                       PSECURITY_DESCRIPTOR descriptor, DWORD bytes, LPDWORD bytes_needed) {
  auto entry = service_with_access(service, READ_CONTROL);
  if (!entry) return FALSE;
  if (bytes_needed == nullptr) return fail(ERROR_INVALID_ADDRESS);
  try {
    ServiceKey key;
    if (DWORD error = open_service_key(entry->name, KEY_READ, key); error != ERROR_SUCCESS) return fail(error);
    HKEY security = nullptr;
    std::optional<std::string> stored;
    if (RegOpenKeyExW(key.get(), L"Security", 0, KEY_READ, &security) == ERROR_SUCCESS) {
      stored = read_binary(security, L"Security");
      RegCloseKey(security);
    }
    std::optional<Descriptor> kept = stored ? read_descriptor(stored->data(), stored->size()) : std::nullopt;
    // A service without a stored descriptor, or with one that cannot be read, is treated as having
    // the default one.
    if (!kept) {
      Descriptor d;
      parse_sddl(kDefaultServiceSddl, d);
      kept = d;
    }
    // Starts empty and takes over only the parts asked for, so a part not requested shows up as
    // absent in the block.
    Descriptor out;
    if (information & OWNER_SECURITY_INFORMATION) out.owner = kept->owner;
    if (information & GROUP_SECURITY_INFORMATION) out.group = kept->group;
    if (information & DACL_SECURITY_INFORMATION) {
      out.dacl_present = kept->dacl_present;
      out.dacl_null = kept->dacl_null;
      out.dacl = kept->dacl;
      out.control |= kept->control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
    }
    const std::string block = to_self_relative(out);
    *bytes_needed = static_cast<DWORD>(block.size());
    // The size has been reported by now, so a call with a null buffer serves as the size query.
    if (descriptor == nullptr || bytes < block.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(descriptor, block.data(), block.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

// Replaces the requested parts of the stored descriptor and keeps the others. The rights needed
// follow from the parts: WRITE_DAC for the DACL, WRITE_OWNER for owner or group. A request naming
// none of these three is refused as a bad parameter.
BOOL WINAPI SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor) {
  DWORD needed = 0;
  if (information & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
  if (needed == 0 || descriptor == nullptr) return fail(ERROR_INVALID_PARAMETER);
  auto entry = service_with_access(service, needed);
  if (!entry) return FALSE;
  auto given = read_descriptor(descriptor);
  if (!given) return fail(ERROR_INVALID_SECURITY_DESCR);
  try {
    ServicesLock lock;
    ServiceKey key;
    if (DWORD error = open_service_key(entry->name, KEY_ALL_ACCESS, key); error != ERROR_SUCCESS) return fail(error);
    HKEY security = nullptr;
    if (LSTATUS rc = RegCreateKeyExW(key.get(), L"Security", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &security,
                                     nullptr);
        rc != ERROR_SUCCESS)
      return fail(static_cast<DWORD>(rc));
    ServiceKey keep(security);
    std::optional<Descriptor> kept;
    // The lock is already held, so no other writer that takes it can change the descriptor between
    // this read and the write below. The default fills in when nothing readable is stored, which
    // gives the parts not being set a value.
    if (auto stored = read_binary(security, L"Security")) kept = read_descriptor(stored->data(), stored->size());
    if (!kept) {
      Descriptor d;
      parse_sddl(kDefaultServiceSddl, d);
      kept = d;
    }
    if (information & OWNER_SECURITY_INFORMATION) {
      // An owner that was asked for must be present in the given descriptor; a missing group, by
      // contrast, clears the stored one.
      if (given->owner.empty()) return fail(ERROR_INVALID_OWNER);
      kept->owner = given->owner;
    }
    if (information & GROUP_SECURITY_INFORMATION) kept->group = given->group;
    if (information & DACL_SECURITY_INFORMATION) {
      kept->dacl_present = given->dacl_present;
      kept->dacl_null = given->dacl_null;
      kept->dacl = given->dacl;
      // Protection first follows the given descriptor, and then the explicit request bits override
      // it. If both bits are set the DACL ends up unprotected, since that one is applied last.
      kept->control = (kept->control & ~SE_DACL_PROTECTED) | (given->control & SE_DACL_PROTECTED);
      if (information & PROTECTED_DACL_SECURITY_INFORMATION) kept->control |= SE_DACL_PROTECTED;
      if (information & UNPROTECTED_DACL_SECURITY_INFORMATION) kept->control &= ~SE_DACL_PROTECTED;
    }
    if (DWORD error = set_binary(security, L"Security", to_self_relative(*kept)); error != ERROR_SUCCESS)
      return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
}

// Stores the SID's address in the name field without copying it, so the SID must outlive the
// trustee. TRUSTEE_IS_SID is what tells a reader of the structure not to treat that pointer as
// text.
void WINAPI BuildTrusteeWithSidW(TRUSTEE_W* trustee, PSID sid) {
  if (trustee == nullptr) return;
  trustee->pMultipleTrustee = nullptr;
  trustee->MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  trustee->TrusteeForm = TRUSTEE_IS_SID;
  trustee->TrusteeType = TRUSTEE_IS_UNKNOWN;
  trustee->ptstrName = static_cast<LPWSTR>(sid);
}
