// The machine's identity from machine.json.
#include "winapi/system_info.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "text.h"
#include "winapi/process.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

namespace {

using qorv::winapi::current_machine_info;
using qorv::winapi::detail::iequals;
using qorv::winapi::detail::upcase;

// Copies with the terminator; answers the characters written, or the room needed when too small.
UINT copy_or_size(const std::wstring& text, LPWSTR buffer, UINT size) {
  if (buffer == nullptr || size <= text.size()) return static_cast<UINT>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(text.size());
}

}  // namespace

BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::wstring name = current_machine_info()->computer_name;
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);  // the NetBIOS name
    if (buffer == nullptr || *size <= name.size()) {
      *size = static_cast<DWORD>(name.size() + 1);
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return FALSE;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(name.size());
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return copy_or_size(L"C:\\Windows", buffer, size); }
UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) { return copy_or_size(L"C:\\Windows\\system32", buffer, size); }

BOOL WINAPI GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size, LPDWORD serial,
                                  LPDWORD max_component_length, LPDWORD file_system_flags, LPWSTR file_system_name,
                                  DWORD file_system_name_size) {
  // Only drive roots ("X:\"); null means the current drive, which is C: here.
  std::wstring drive = root ? root : L"C:\\";
  if (drive.size() != 3 || drive[1] != L':' || (drive[2] != L'\\' && drive[2] != L'/')) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  try {
    const wchar_t letter = upcase(drive[0]);
    DWORD number;
    if (letter == L'C') {
      number = current_machine_info()->volume_serial;
    } else {
      struct stat st;
      if (letter < L'A' || letter > L'Z' ||
          ::stat(qorv::winapi::to_linux_path(std::wstring_view(drive)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
      }
      number = current_machine_info()->volume_serial ^ (0x9E3779B9u * static_cast<DWORD>(letter));
    }
    if (volume_name != nullptr) {
      if (volume_name_size == 0) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
      }
      volume_name[0] = L'\0';
    }
    const std::wstring fs = L"NTFS";
    if (file_system_name != nullptr) {
      if (file_system_name_size <= fs.size()) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
      }
      std::memcpy(file_system_name, fs.c_str(), (fs.size() + 1) * sizeof(WCHAR));
    }
    if (serial) *serial = number;
    if (max_component_length) *max_component_length = 255;
    if (file_system_flags) *file_system_flags = 0x00000002 | 0x00000001 | 0x00000004;  // case kept, case-sensitive search, Unicode
    return TRUE;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

int WINAPI GetUserDefaultGeoName(LPWSTR buffer, int chars) {
  try {
    const std::wstring name = current_machine_info()->region;
    const int needed = static_cast<int>(name.size() + 1);
    if (buffer == nullptr || chars == 0) return needed;
    if (chars < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, name.c_str(), needed * sizeof(WCHAR));
    return needed;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
}

int WINAPI GetGeoInfoEx(PCWSTR location, DWORD geo_type, PWSTR data, int chars) {
  if (location == nullptr || chars < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (geo_type != GEO_ISO2 && geo_type != GEO_NAME) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  try {
    const std::wstring region = current_machine_info()->region;
    if (!iequals(location, region)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const std::wstring answer = upcase(region);
    const int needed = static_cast<int>(answer.size() + 1);
    if (data == nullptr || chars == 0) return needed;
    if (chars < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(data, answer.c_str(), needed * sizeof(WCHAR));
    return needed;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
}

GEOID WINAPI GetUserGeoID(DWORD geo_class) {
  if (geo_class != GEOCLASS_NATION) return -1;  // GEOID_NOT_AVAILABLE
  try {
    return current_machine_info()->geo_id;
  } catch (const std::exception&) {
    return -1;
  }
}

BOOL WINAPI GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask, DWORD_PTR* system_mask) {
  if (process != GetCurrentProcess() || process_mask == nullptr || system_mask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_CONF);
  *process_mask = 0;
  *system_mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) *process_mask |= DWORD_PTR{1} << cpu;
    if (cpu < online) *system_mask |= DWORD_PTR{1} << cpu;
  }
  return TRUE;
}
