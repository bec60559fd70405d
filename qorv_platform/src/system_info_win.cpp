// Questions about the machine for the update pipeline.
#include "qorv_platform/system_info_win.h"

#include <openssl/sha.h>
#include <windows.h>
#include <libloaderapi.h>
#include <versionhelpers.h>

#include <array>
#include <exception>
#include <vector>

#include "qorv_platform/registry_readers_win.h"
#include "qorv_platform/interactive_user_win.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "utils/string/unicode.h"

namespace qorv::platform {
namespace {

// Answers questions about the machine: volume serial, machine hash, Windows version and the user's
// region. Most failures are logged and given back as an empty string or no value, so callers must
// check for that. The region lookup is the one that depends on the user: it acts as the active
// session's user for its duration when run from a service. The other answers come from system
// calls and from the registry key named here.
constexpr const char* kCurrentVersionKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x3F becomes "3f".
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

// A module loaded for one call, freed when the call ends.
class ModuleHolder {
 public:
  explicit ModuleHolder(HMODULE module) : module_(module) {}
  ~ModuleHolder() {
    if (module_ != nullptr && !FreeLibrary(module_))
      QORV_LOG_WARN("[country_region] FreeLibrary failed, error code %d", static_cast<int>(GetLastError()));
  }
  // Not copyable, because two holders of one module would free it twice.
  ModuleHolder(const ModuleHolder&) = delete;
  ModuleHolder& operator=(const ModuleHolder&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32 digest bytes give 64 lowercase characters.
  return hex(digest, sizeof(digest));
}

std::wstring SystemInfo::GetWinDirectory() {
  std::array<WCHAR, 260> buffer{};
  const UINT length = GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  // Zero means failure, and a length of 260 or more means the path did not fit and the number is
  // the size needed. Both fall back to the usual drive root.
  if (length == 0 || length >= buffer.size()) {
    QORV_LOG_ERROR("platform::GetWinDirectory failed to get GetWindowsDirectoryW!");
    return L"C:\\";
  }
  // Only the drive root is returned: C:\Windows becomes C:\, with the trailing backslash that
  // GetVolumeInformationW requires.
  return std::wstring(buffer.data(), length < 3 ? length : 3);
}

std::string SystemInfo::GetVolumeSerial(const std::wstring& root) {
  DWORD serial = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    QORV_LOG_ERROR("platform::GetVolumeSerial GetVolumeInformationW failed");
    return {};
  }
  // Decimal text: a serial of 0x10 gives "16". GetMachineHash() uses the raw bytes of a serial
  // instead.
  return std::to_string(serial);
}

std::string SystemInfo::GetMachineSerial() {
  try {
    const std::wstring root = GetWinDirectory();
    const std::string serial = GetVolumeSerial(root);
    QORV_LOG_INFO("platform::GetMachineSerial %s serial number:%s", utils::string::to_utf8(root).c_str(),
                  serial.c_str());
    return serial;
  } catch (const std::exception&) {
    QORV_LOG_ERROR("platform::GetMachineSerial failed to get HDD serial number");
    return {};
  }
}

// Hashes the computer name followed by the serial of drive C, whichever drive Windows is on. The
// encoding, the order and the missing terminator are all part of the result; changing one gives
// each machine a new hash.
std::optional<std::string> SystemInfo::GetMachineHash() {
  // Room for the 15 characters a NetBIOS computer name may have, plus the terminator. On success,
  // length is the count without the terminator.
  std::array<WCHAR, 16> name{};
  DWORD length = static_cast<DWORD>(name.size());
  if (!GetComputerNameW(name.data(), &length)) return std::nullopt;
  DWORD serial = 0;
  if (!GetVolumeInformationW(L"c:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return std::nullopt;
  // The platform hashes UTF-16LE text; WCHAR is wider here, so encode it as the platform has it.
  std::string bytes = utils::string::unicode::to_utf16le(std::wstring_view(name.data(), length));
  // Lowest byte first: 0x12345678 is appended as 78 56 34 12.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((serial >> (8 * i)) & 0xFF));
  return sha256_hex(bytes);
}

// Tests the newest version first, since each check is also true for later systems. From Windows 10
// on, the build and revision come from the registry: "19045" and 3803 give 10.0.19045.3803. If
// either is missing, the result is empty, not a partial version.
std::string SystemInfo::OSVersion() {
  if (IsWindowsVersionOrGreater(10, 0, 0) || IsWindowsVersionOrGreater(6, 4, 0)) {
    std::string version = "10.0.";
    auto build = getRegistryString(kCurrentVersionKey, L"CurrentBuild");
    if (!build.has_value()) {
      // An error text in place of a version would break every later version compare.
      QORV_LOG_ERROR("Failed to get registry string for CurrentBuild. Error: %s", build.error().message.c_str());
      return {};
    }
    version += build.value() + ".";
    auto ubr = getRegistryDword(kCurrentVersionKey, L"UBR");
    if (!ubr.has_value()) {
      QORV_LOG_ERROR("Failed to get registry DWORD for UBR. Error: %s", ubr.error().message.c_str());
      return {};
    }
    return version + std::to_string(ubr.value());
  }
  // 6.3 gives 8.1, and 6.2 gives 8.0. Systems older than 6.1 end up with the empty string below.
  if (IsWindowsVersionOrGreater(6, 2, 0)) return IsWindowsVersionOrGreater(6, 3, 0) ? "8.1" : "8.0";
  if (IsWindowsVersionOrGreater(6, 1, 0)) return "7.0";
  return {};
}

std::string SystemInfo::PlatformName() { return "win"; }

std::string SystemInfo::getCountryRegion() {
  HANDLE user_token = service_helpers::getUserTokenForActiveSession();
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  // The guard below sets this token on the thread, which needs an impersonation token, so the
  // duplicate is made as one. With no user token this call fails, and the region is then read for
  // the account the code already runs under.
  if (!DuplicateTokenEx(user_token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation,
                        &duplicate)) {
    QORV_LOG_ERROR("[getCountryRegion] Failed to duplicate the token: GLE: %d", static_cast<int>(GetLastError()));
    duplicate = INVALID_HANDLE_VALUE;
  }
  // The session token is needed only for its duplicate.
  if (user_token != nullptr) CloseHandle(user_token);
  // Takes over the duplicate and closes it. Being declared before the module holder, it is
  // destroyed after it, so both region calls run as the user.
  service_helpers::TryImpersonateThreadAsUser impersonation(duplicate);

  // The flag limits the search to the System32 folder.
  ModuleHolder kernel(LoadLibraryExW(L"Kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (kernel.get() == nullptr) {
    QORV_LOG_ERROR("[getCountryRegion] Error loading Kernel32.dll, error code %d", static_cast<int>(GetLastError()));
    return {};
  }
  using GetUserDefaultGeoNameFn = int (*)(LPWSTR, int);
  using GetGeoInfoExFn = int (*)(PCWSTR, DWORD, PWSTR, int);
  // Looked up at run time because older Windows versions lack these functions; linking to them
  // directly would keep the program from loading there.
  auto get_geo_name = reinterpret_cast<GetUserDefaultGeoNameFn>(GetProcAddress(kernel.get(), "GetUserDefaultGeoName"));
  auto get_geo_info = reinterpret_cast<GetGeoInfoExFn>(GetProcAddress(kernel.get(), "GetGeoInfoEx"));
  if (get_geo_name == nullptr || get_geo_info == nullptr) {
    QORV_LOG_ERROR("[country_region] New API is not supported on this system.");
    return {};
  }
  QORV_LOG_DEBUG("[country_region] New API is supported. Fetching the region...");
  // The size includes the terminator: "US" needs 3. A result of 1 would be an empty name and 0 is
  // a failure, so both are refused.
  const int name_chars = get_geo_name(nullptr, 0);
  if (name_chars <= 1) {
    QORV_LOG_ERROR("[country_region] Invalid buffer size for get user default geo name. Error code %d",
                   static_cast<int>(GetLastError()));
    return {};
  }
  std::vector<WCHAR> name(static_cast<std::size_t>(name_chars), L'\0');
  // The second call must return the size it was given; any other number means failure or a region
  // that changed in between.
  if (get_geo_name(name.data(), name_chars) != name_chars) {
    QORV_LOG_ERROR("[country_region] Failed to get user default geo name. Error code %d",
                   static_cast<int>(GetLastError()));
    return {};
  }
  const int info_chars = get_geo_info(name.data(), GEO_NAME, nullptr, 0);
  if (info_chars <= 1) {
    QORV_LOG_ERROR("[country_region] Invalid buffer size for get geo info. Error code %d",
                   static_cast<int>(GetLastError()));
    return {};
  }
  std::vector<WCHAR> info(static_cast<std::size_t>(info_chars), L'\0');
  if (get_geo_info(name.data(), GEO_NAME, info.data(), info_chars) != info_chars) {
    QORV_LOG_ERROR("[country_region] Failed to get geo info. Error code %d", static_cast<int>(GetLastError()));
    return {};
  }
  // Built from the pointer, so the text stops at the first null and the counted terminator is left
  // out: a buffer of 3 gives 2 characters.
  const std::string code = utils::string::to_utf8(std::wstring(info.data()));
  QORV_LOG_INFO("[country_region] Resulting country code is '%s'", code.c_str());
  return code;
}

}  // namespace qorv::platform
