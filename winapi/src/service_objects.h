#pragma once
// Internals of the service control manager stand-in: its handles, the registry record of a
// service and what runs of it. Shared by services.cpp (records, handles, security) and
// services_runtime.cpp (start, status, control).

#include <optional>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "winapi/services.h"

namespace qorv::winapi::detail {

struct ServiceHandleEntry {
  bool manager = false;
  std::wstring name;  // the service's name as its key spells it; empty for the manager
  DWORD access = 0;
};

// The entry of an open handle, or nothing with ERROR_INVALID_HANDLE set.
std::optional<ServiceHandleEntry> service_handle(SC_HANDLE handle);
// The service entry of `handle` when it holds every right in `needed`; else nothing with
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED set.
std::optional<ServiceHandleEntry> service_with_access(SC_HANDLE handle, DWORD needed);

// An open registry key, closed with the object.
class ServiceKey {
 public:
  ServiceKey() = default;
  explicit ServiceKey(HKEY key) : key_(key) {}
  ~ServiceKey();
  ServiceKey(ServiceKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  ServiceKey& operator=(ServiceKey&& other) noexcept;
  ServiceKey(const ServiceKey&) = delete;
  ServiceKey& operator=(const ServiceKey&) = delete;
  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};

// Opens HKLM\SYSTEM\CurrentControlSet\Services\<name>; ERROR_SERVICE_DOES_NOT_EXIST when missing.
DWORD open_service_key(const std::wstring& name, REGSAM access, ServiceKey& out);
// The same for a service not marked for deletion; ERROR_SERVICE_MARKED_FOR_DELETE otherwise.
DWORD open_live_service_key(const std::wstring& name, REGSAM access, ServiceKey& out);

std::optional<DWORD> read_dword(HKEY key, const wchar_t* value);
std::optional<std::wstring> read_text(HKEY key, const wchar_t* value);  // REG_SZ or REG_EXPAND_SZ
std::optional<std::string> read_binary(HKEY key, const wchar_t* value);

// Deletes the service's key and what is kept of its runs.
void remove_service_record(const std::wstring& name);

// Serialises the changes of every process of the machine root to what runs (a file lock); held
// for the object's life.
class ServicesLock {
 public:
  ServicesLock();
  // Whether the lock is held (its file could be opened and narrowed).
  bool held() const { return static_cast<bool>(fd_); }

 private:
  // Closing it lets the next process in.
  descriptors::descriptor fd_;
};

// The service's status now; a run that ended is settled (exit code kept, a service marked for
// deletion removed). Call under ServicesLock.
SERVICE_STATUS_PROCESS current_service_status(const std::wstring& name, DWORD service_type);
// Forgets the runs of a service (when its record is deleted).
void forget_service_runs(const std::wstring& name);

}  // namespace qorv::winapi::detail
