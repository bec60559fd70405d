// The Lightroom Classic module, copied into the Modules folders of Lightroom Classic and Classic CC.

#include <shellapi.h>
#include <windows.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "PlugInInstallLib/CPlugIns.h"
#include "PlugInInstallLib/InstallNotifier.h"
#include "PlugInInstallLib/PDRL_Utility.h"
#include "PlugInInstallLib/commandset.h"
#include "filesystem/operations.h"
#include "utils/log.h"

namespace {

// Also the path that Install reports in its status note, whichever edition was copied.
constexpr const wchar_t* kClassicModule =
    L"C:\\Program Files\\Adobe\\Adobe Lightroom Classic\\Modules\\VazuDuderUzazLrC.lrplugin";
constexpr const wchar_t* kClassicCcModule =
    L"C:\\Program Files\\Adobe\\Adobe Lightroom Classic CC\\Modules\\VazuDuderUzazLrC.lrplugin";

// Variant 1 is Lightroom Classic and every other number falls to Classic CC; Install passes 1 and
// 2.
const wchar_t* ModuleOfVariant(int variant) { return variant == 1 ? kClassicModule : kClassicCcModule; }

}  // namespace

CLightRoomPlugIn::CLightRoomPlugIn() {
  m_strGuid = L"d53155da84dfb749";
  m_nPlugInBit = 16;
  m_bNeedsAdminPriv = 1;
}

// Stores the identifier whether or not it matches, since Install later uses it for its log and
// status note.
int CLightRoomPlugIn::IsThisYou(const std::wstring& strGuid) {
  QORV_LOG_INFO("CLightRoomPlugIn::IsThisYou()\n");
  m_strRequestedGuid = strGuid;
  return PlugInTextEqualsNoCase(strGuid, m_strGuid) ? 1 : 0;
}

// One edition is enough for a yes. Install therefore does not rely on this answer but asks for
// each edition separately, or a module in one would keep the other from getting its copy.
int CLightRoomPlugIn::IsInstalled() {
  QORV_LOG_INFO("CLightRoomPlugIn::IsInstalled()\n");
  if (IsValidDirectoryPath(kClassicModule)) return 1;
  return IsValidDirectoryPath(kClassicCcModule) ? 1 : 0;
}

int CLightRoomPlugIn::IsInstalledLightroomPlugin(int variant) {
  QORV_LOG_INFO("CLightRoomPlugIn::IsInstalledLightroomPlugin()\n");
  return IsValidDirectoryPath(ModuleOfVariant(variant)) ? 1 : 0;
}

// Folds every non-zero result of CopyDirectory into PLUGIN_FILE_COPY_FAILED. The original code
// survives only in the log line, in hexadecimal: 14 appears there as "e".
int CLightRoomPlugIn::CustomProcessingForAdobeApps(int variant) {
  QORV_LOG_INFO("CLightRoomPlugIn::CustomProcessingForAdobeApps()\n");
  const int copied = CopyDirectory(FormatString(L"%s\\Plugins\\LightroomClassic\\*", m_strDataFolder.c_str()),
                                   ModuleOfVariant(variant), variant);
  QORV_LOG_INFO("CLightRoomPlugIn::CustomProcessingForAdobeApps: Lightroom lua file copy result = %x\n",
                static_cast<unsigned>(copied));
  return copied != 0 ? CCommandSet::PLUGIN_FILE_COPY_FAILED : CCommandSet::SUCCESS;
}

// An edition that already has the module folder is skipped, so new files reach it only after
// UnInstall has removed the old folder. The first failure is kept: 30 for variant 1 followed by 0
// for variant 2 returns 30. When both are present already, the result is SUCCESS.
int CLightRoomPlugIn::Install(int bUpgrade) {
  QORV_LOG_INFO("CLightRoomPlugIn::Install()\n");
  int result = CCommandSet::SUCCESS;
  for (int variant : {1, 2}) {
    if (IsInstalledLightroomPlugin(variant) != 0) continue;
    QORV_LOG_DEBUG("LightRoom PlugIn::Install: not installed, proceeding with installation\n");
    QORV_LOG_DEBUG("LightRoom PlugIn::Install: requested guid = %ls, Result = %d\n", m_strRequestedGuid.c_str(), result);
    const int copied = CustomProcessingForAdobeApps(variant);
    QORV_LOG_DEBUG("LightRoom PlugIn::Install: CustomProcessingForAdobeApps returned %d\n", copied);
    // A failed copy into one edition's folder must not be hidden by a good copy into the other's.
    if (result == CCommandSet::SUCCESS) result = copied;
  }
  QORV_LOG_DEBUG("LightRoom PlugIn::Install: bUpgrade = %d\n", bUpgrade);
  // Only a plain install reports from here, with one note for both editions together, so a failure
  // in either one sends PLUGIN_INSTALL_FAILED.
  if (bUpgrade == 0) {
    if (InstallNotifier* notifier = InstallNotifier::instance()) {
      notifier->send_status(NarrowForStatus(m_strRequestedGuid),
                            result == 0 ? NoteStatus::PLUGIN_INSTALL_COMPLETED : NoteStatus::PLUGIN_INSTALL_FAILED,
                            "CLightRoomPlugIn::Install", NoteStatus::INSTALL, NarrowForStatus(kClassicModule), NoteKey::FILE, 5);
    }
  }
  return result;
}

// Tries both folders even when the first cannot be deleted, and a later good removal does not
// reset the failure code. Finding neither folder is logged as an error but still answers SUCCESS.
int CLightRoomPlugIn::UnInstall() {
  QORV_LOG_INFO("CLightRoomPlugIn::UnInstall()\n");
  int result = CCommandSet::SUCCESS;
  bool found = false;
  for (const wchar_t* folder : {kClassicModule, kClassicCcModule}) {
    if (!IsValidDirectoryPath(folder)) continue;
    found = true;
    if (ShellDeleteFolder(folder) != 0) {
      QORV_LOG_ERROR("LightRoom PlugIn::UnInstall: failed to delete path %ls\n", folder);
      // The removal failed: report it instead of passing for a clean removal.
      result = CCommandSet::REMOVE_FOLDER_FAILED;
    } else {
      QORV_LOG_DEBUG("LightRoom PlugIn::UnInstall: removed path %ls\n", folder);
    }
  }
  if (!found) {
    QORV_LOG_ERROR("LightRoom PlugIn::UnInstall: could not find path %ls or %ls\n", kClassicModule, kClassicCcModule);
  }
  return result;
}

// Classic decides when both editions hold the module; the Classic CC version is then not read.
int CLightRoomPlugIn::IsUpgradeNeeded(const std::wstring& strIncomingVersion) {
  QORV_LOG_INFO("CLightRoomPlugIn::IsUpgradeNeeded()\n");
  if (IsValidDirectoryPath(kClassicModule)) return IsUpgradeNeededSub(strIncomingVersion, kClassicModule);
  if (IsValidDirectoryPath(kClassicCcModule)) return IsUpgradeNeededSub(strIncomingVersion, kClassicCcModule);
  QORV_LOG_ERROR("LightRoom: IsUpgradeNeeded: Lua path %ls or %ls not found\n", kClassicModule, kClassicCcModule);
  return CCommandSet::UPGRADE_NOT_NEEDED;
}

// Builds the installed version from the VERSION table of Info.lua. "VERSION = { major=1, minor=2,
// build=3, }" gives "1.2.3", which is compared with the incoming version for equality only, so an
// older incoming version also answers UPGRADE_NEEDED. A missing table, key or comma answers
// NO_RESULT.
int CLightRoomPlugIn::IsUpgradeNeededSub(const std::wstring& strIncomingVersion, const std::wstring& modulePath) {
  QORV_LOG_INFO("CLightRoomPlugIn::IsUpgradeNeededSub()\n");
  const std::wstring installedFile = FormatString(L"%s\\Info.lua", modulePath.c_str());
  // Only the log line uses this path; the write goes by file name.
  const std::wstring workingCopy = FormatString(L"%s\\Plugins\\Info.lua", PLUGIN_DATA_FOLDER);
  // Kept as the payload's working copy, written only through the secured payload folder.
  const std::optional<std::string> bytes = qorv::filesystem::read_file(installedFile);
  if (!bytes || !WritePayloadWorkingCopy(L"Info.lua", *bytes)) {
    QORV_LOG_ERROR("LightRoom: IsUpgradeNeeded: failed to copy %ls to %ls\n", installedFile.c_str(), workingCopy.c_str());
    return CCommandSet::NO_RESULT;
  }
  try {
    // One character per byte; a carriage return before a line feed goes, as a text-mode read drops it.
    std::wstring text;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      const char c = (*bytes)[i];
      if (c == '\0') break;
      if (c == '\r' && i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') continue;
      text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    const std::size_t v = text.find(L"VERSION = {");
    if (v == std::wstring::npos) return CCommandSet::NO_RESULT;
    std::wstring values[3];
    const wchar_t* keys[3] = {L"major=", L"minor=", L"build="};
    // 11 is the length of "VERSION = {", so the search for the keys starts right behind the brace.
    std::size_t from = v + 11;
    // The keys must stand in the order major, minor, build, because each search starts at the key
    // found before it. Each value runs to the next comma, so build needs one behind it as well.
    for (int i = 0; i < 3; ++i) {
      const std::size_t at = text.find(keys[i], from);
      if (at == std::wstring::npos) return CCommandSet::NO_RESULT;
      const std::size_t comma = text.find(L',', at);
      if (comma == std::wstring::npos) return CCommandSet::NO_RESULT;
      // 6 is the length of each of the three keys. Blanks are kept, so "major= 1," yields " 1" and
      // would not equal a plain "1".
      values[i] = text.substr(at + 6, comma - (at + 6));
      from = at;
    }
    const std::wstring version = FormatString(L"%s.%s.%s", values[0].c_str(), values[1].c_str(), values[2].c_str());
    int result = CCommandSet::UPGRADE_NOT_NEEDED;
    int differ = 1;
    // The built version holds at least its two dots and is never empty, so this test matters for
    // the incoming one: when that is empty, the answer stays UPGRADE_NOT_NEEDED.
    if (!version.empty() && !strIncomingVersion.empty()) {
      if (PlugInTextEqualsNoCase(version, strIncomingVersion)) differ = 0;
      else result = CCommandSet::UPGRADE_NEEDED;
    }
    QORV_LOG_DEBUG("LightRoom: IsUpgradeNeeded: versions: prev, incoming; force upgrade, result = %ls, %ls, %d, %d\n",
                   version.c_str(), strIncomingVersion.c_str(), differ, result);
    return result;
  } catch (const std::exception&) {
    return CCommandSet::ERROR_READING_VERSION_REFERENCE;
  }
}
