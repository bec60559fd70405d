// The base of the plug-in set: construction, identification and the operations every plug-in
// shares (upgrade, the uninstall-entry scan, the payload folder copy).

#include "PlugInInstallLib/CPlugIns.h"

#include <shellapi.h>
#include <windows.h>
#include <winreg.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "PlugInInstallLib/PDRL_Utility.h"
#include "PlugInInstallLib/commandset.h"
#include "filesystem/operations.h"
#include "utils/log.h"

namespace {

// Carries what the plug-ins share: finding the user's uninstall entry, the upgrade sequence and
// the copy of a payload folder into Adobe's program folders. The constructor looks up the user's
// SID, which decides the hive that ScanForInstalledAddIn opens. QueryKey then matches DisplayName
// against m_strAddInName and stores the version as a side effect. Upgrade ties the virtual steps
// together: check, uninstall, pause, install. Folder copies and deletions go through the Windows
// shell with its dialogs switched off.
constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Includes the two closing NULs of a shell path list; the registry name buffers in QueryKey use
// the same size.
constexpr std::size_t kSourceListChars = 512;
constexpr FILEOP_FLAGS kShellFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;

// These are parent folders: the shell copies the payload folder into them under its own name. An
// unknown kind gives nullptr, which CopyDirectory turns into INVALID_COMMANDS.
const wchar_t* CopyDestinationOfKind(int kind) {
  switch (kind) {
    case 0:
      return L"C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions";
    case 1:
      return L"C:\\Program Files\\Adobe\\Adobe Lightroom Classic\\Modules";
    case 2:
      return L"C:\\Program Files\\Adobe\\Adobe Lightroom Classic CC\\Modules";
    default:
      return nullptr;
  }
}

}  // namespace

// Compares character by character after upper-casing, so texts of different length are unequal
// from the start and no mapping from one letter to two takes place.
bool PlugInTextEqualsNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

// Returns the shell's own code, where 0 means success.
int ShellDeleteFolder(const std::wstring& folder) {
  std::vector<wchar_t> from(folder.begin(), folder.end());
  // pFrom is a list of paths, each closed by a NUL, with one more NUL to end the list. Without the
  // second one the shell would read on past the buffer.
  from.push_back(L'\0');
  from.push_back(L'\0');
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.data();
  operation.fFlags = kShellFlags;
  return SHFileOperationW(&operation);
}

// Runs before the constructors of derived classes, so names and identifiers are not set yet; the
// SID lookup needs none of them. If it fails, m_strUserSid keeps its default.
CPlugInBase::CPlugInBase() : m_strDataFolder(PLUGIN_DATA_FOLDER) {
  std::wstring sid = GetCurrentUserSid();
  if (!sid.empty()) m_strUserSid = std::move(sid);
}

CPlugInBase::~CPlugInBase() = default;

std::wstring CPlugInBase::GetOfficeGuid() { return {}; }

int CPlugInBase::SendNotification(int /*unused*/) {
  QORV_LOG_INFO("CPlugInBase::SendNotification()\n");
  return CCommandSet::NOTIFICATION_SENT;
}

// On success a silent upgrade returns m_nPlugInBit, for instance 4 for Word, and a normal one
// SUCCESS. A nonzero result is therefore not a failure in itself when bSilentUpdate is set.
int CPlugInBase::Upgrade(const std::wstring& strIncomingVersion, int bSilentUpdate) {
  QORV_LOG_INFO("CPlugInBase::Upgrade()\n");
  QORV_LOG_DEBUG("Upgrading plug-in with guid %ls\n", m_strGuid.c_str());
  // For the Office add-ins this covers both a missing add-in and one of the same version. A silent
  // call sees SUCCESS, a normal one UPGRADE_SKIPPED.
  if (IsUpgradeNeeded(strIncomingVersion) != CCommandSet::UPGRADE_NEEDED) {
    QORV_LOG_DEBUG("Upgrade: plugin not installed\n");
    return bSilentUpdate != 0 ? CCommandSet::SUCCESS : CCommandSet::UPGRADE_SKIPPED;
  }
  QORV_LOG_DEBUG("Upgrade: found installed plugin\n");
  int result = UnInstall();
  // Stops before Install, so nothing is installed over an add-in whose removal failed.
  if (result != 0) {
    QORV_LOG_ERROR("Upgrade: failed to uninstall plugin\n");
    return result;
  }
  PlugInSleep(400);
  QORV_LOG_DEBUG("Upgrade: UnInstalled plugin\n");
  result = Install(1);
  if (result != 0) return result;
  return bSilentUpdate != 0 ? m_nPlugInBit : CCommandSet::SUCCESS;
}

// The path returned leaves out the root: with a SID it begins with that SID and belongs under
// HKEY_USERS, otherwise it belongs under HKEY_CURRENT_USER. Empty means that the key could not be
// opened or no entry matched.
std::wstring CPlugInBase::ScanForInstalledAddIn() {
  QORV_LOG_INFO("CPlugInBase::ScanForInstalledAddIn()\n");
  HKEY root = HKEY_CURRENT_USER;
  std::wstring keyPath = kUninstallKey;
  if (!m_strUserSid.empty()) {
    root = HKEY_USERS;
    keyPath = m_strUserSid + L"\\" + kUninstallKey;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  const std::wstring subKey = QueryKey(key);
  RegCloseKey(key);
  if (subKey.empty()) return {};
  return keyPath + L"\\" + subKey;
}

// Returns the name of the first subkey whose DisplayName equals m_strAddInName, case included.
// Without a match m_strInstalledVersion is left as it was, so callers test the result before they
// use the version.
std::wstring CPlugInBase::QueryKey(HKEY key) {
  QORV_LOG_INFO("CPlugInBase::QueryKey()\n");
  wchar_t className[MAX_PATH] = {};
  DWORD classChars = MAX_PATH;
  DWORD subKeys = 0, maxSubKeyChars = 0, maxClassChars = 0, values = 0, maxValueNameChars = 0, maxValueBytes = 0,
        securityBytes = 0;
  FILETIME lastWrite{};
  if (RegQueryInfoKeyW(key, className, &classChars, nullptr, &subKeys, &maxSubKeyChars, &maxClassChars, &values,
                       &maxValueNameChars, &maxValueBytes, &securityBytes, &lastWrite) != ERROR_SUCCESS) {
    // With both counts at 0 the loops below are skipped and the result is empty, as if nothing
    // were installed.
    subKeys = 0;
    values = 0;
  }
  std::wstring found;
  if (subKeys != 0) {
    QORV_LOG_DEBUG("Number of subkeys: %d\n", static_cast<int>(subKeys));
    for (DWORD i = 0; i < subKeys; ++i) {
      wchar_t name[kSourceListChars] = {};
      // RegEnumKeyExW overwrites this with the length of the name, so it is set afresh for each
      // subkey.
      DWORD nameChars = kSourceListChars;
      if (RegEnumKeyExW(key, i, name, &nameChars, nullptr, nullptr, nullptr, &lastWrite) != ERROR_SUCCESS) continue;
      QORV_LOG_DEBUG("(%d) %ls\n", static_cast<int>(i + 1), name);
      if (ReadRegistryString(key, name, L"DisplayName") == m_strAddInName) {
        found = name;
        m_strInstalledVersion = ReadRegistryString(key, name, L"DisplayVersion");
        break;
      }
    }
  }
  // The values are listed for the log and do not affect the result.
  if (values != 0) {
    QORV_LOG_DEBUG("Number of values: %d\n", static_cast<int>(values));
    for (DWORD i = 0; i < values; ++i) {
      wchar_t name[kSourceListChars] = {};
      DWORD nameChars = kSourceListChars;
      if (RegEnumValueW(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        QORV_LOG_DEBUG("(%d) %ls\n", static_cast<int>(i + 1), name);
      }
    }
  }
  return found;
}

// The copy goes into the folder chosen by kind, while destination is the folder whose presence
// proves the installation. Checks run in order: kind, already installed, source allowed, source
// length, then the copy.
int CPlugInBase::CopyDirectory(const std::wstring& source, const std::wstring& destination, int kind) {
  QORV_LOG_INFO("CPlugInBase::CopyDirectory()\n");
  // The shell wants a list ended by two NULs.
  std::vector<wchar_t> from(kSourceListChars, L'\0');
  // Leaves room for two NULs: 510 characters fit, 511 do not. A longer path leaves the list empty
  // and is refused further down.
  const bool sourceFits = source.size() < kSourceListChars - 1;
  if (sourceFits) std::copy(source.begin(), source.end(), from.begin());
  QORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: shFileOperStruct.pFrom = %ls\n", from.data());

  const wchar_t* target = CopyDestinationOfKind(kind);
  if (target == nullptr) {
    QORV_LOG_ERROR("AdobePlugIn::CopyDirectory: ERROR case INVALID_COMMANDS\n");
    return CCommandSet::INVALID_COMMANDS;
  }
  int result = CCommandSet::SUCCESS;
  // An extension that is already present ends as SUCCESS without being copied, whatever its
  // version.
  if (IsValidDirectoryPath(destination)) {
    QORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: extension already installed\n");
  } else if (!IsPayloadPath(source) || source.find(L"..") != std::wstring::npos || !OpenSecuredPayloadFolder()) {
    // What goes into the program folders comes only from a payload nobody else can change.
    QORV_LOG_ERROR("AdobePlugIn::CopyDirectory: ERROR refusing to copy %ls: not from the secured payload\n",
                   source.c_str());
    result = CCommandSet::COPY_FAILED;
  } else if (!sourceFits) {
    QORV_LOG_ERROR("AdobePlugIn::CopyDirectory: ERROR source path of %u characters is too long\n",
                   static_cast<unsigned>(source.size()));
    result = CCommandSet::COPY_FAILED;
  } else {
    QORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: installing the VazuDuderUzazAdobe extension\n");
    QORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: copying from %ls to %ls\n", from.data(), target);
    // Starts out nonzero, so a source that is not a directory ends as COPY_FAILED without a call
    // to the shell.
    int copyStatus = 124;
    if (IsValidDirectoryPath(source)) {
      std::vector<wchar_t> to(target, target + std::wcslen(target));
      to.push_back(L'\0');
      to.push_back(L'\0');
      SHFILEOPSTRUCTW operation{};
      operation.wFunc = FO_COPY;
      operation.pFrom = from.data();
      operation.pTo = to.data();
      operation.fFlags = kShellFlags;
      copyStatus = SHFileOperationW(&operation);
    }
    QORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: SHFileOperation returned %d\n", copyStatus);
    if (copyStatus != 0) {
      // The shell's 0 is not enough: the expected folder must exist now, otherwise
      // COPY_TARGET_MISSING tells this case apart from a failed copy.
      result = CCommandSet::COPY_FAILED;
    } else if (IsValidDirectoryPath(destination)) {
      QORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: verified that the plug-in directory is present\n");
    } else {
      QORV_LOG_WARN(
          "AdobePlugIn::CopyDirectory: WARNING: could not find the plug-in directory after installation attempt\n");
      result = CCommandSet::COPY_TARGET_MISSING;
    }
    QORV_LOG_DEBUG("AdobePlugIn::CopyDirectory: verify check: Result = %d\n", result);
  }
  QORV_LOG_INFO("AdobePlugIn::CopyDirectory: returning %d\n", result);
  return result;
}

int CPlugInBase::IsValidDirectoryPath(const std::wstring& path) {
  QORV_LOG_INFO("CPlugInBase::IsValidDirectoryPath()\n");
  std::wstring folder = path;
  if (folder.size() > 1 && folder.back() == L'*' && (folder[folder.size() - 2] == L'\\' || folder[folder.size() - 2] == L'/'))
    folder.pop_back();
  if (folder.empty()) return 0;
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as no
  // directory.
  return qorv::filesystem::is_directory(folder, ec) ? 1 : 0;
}
