// The Adobe CEP extension, copied into the machine's CEP extensions folder, and the Illustrator
// plug-in file placed into each Illustrator 2020 to 2023 that is present.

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

// The presence of this folder is the only sign of an installed extension that IsInstalled,
// IsUpgradeNeeded and UnInstall look for. Install copies into the same path and UnInstall deletes
// it, so all of them must keep using this one constant.
constexpr const wchar_t* kExtensionFolder = L"C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions\\VazuDuderUzazAdobe";
// The trailing "v" belongs to the marker, so the version digits start directly behind it. The
// search for it in the manifest is exact, including case and spaces.
constexpr const wchar_t* kVersionMarker = L"Qorv Ambit+ v";
// Has the same value as m_strAltGuid2 in the constructor. IsThisYou accepts the request through
// that member and CustomProcessingForAdobeApps picks its branch through this constant, so the two
// must change together.
constexpr const wchar_t* kIllustratorGuid = L"5c018ceeb4979712";
// One source file serves all four Illustrator versions, and it keeps the 2020 name in every target
// folder. It lies below the payload folder that OpenSecuredPayloadFolder checks.
constexpr const wchar_t* kAipSource = L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\AIP\\VazuDuderUzazAi2020.aip";

// Each version's log texts are written out in full, one set per version.
struct IllustratorVersion {
  // The key by which ProcessAIPFiles finds its row.
  unsigned int version;
  // Its existence decides whether this Illustrator counts as present; without it the version is
  // skipped and not reported as a failure.
  const wchar_t* folder;
  const wchar_t* target;
  // Used directly as a format string with one int argument, so it must keep exactly one %d; the
  // same goes for reinstallCopyLine.
  const char* installCopyLine;    // the Illustrator request's copy result
  const char* reinstallCopyLine;  // the upgrade case's copy result
  const char* noPreviousLine;     // the upgrade case without a file before the removal
};

// The row order is part of the contract: RemoveIllustratorFiles and CustomProcessingForAdobeApps
// pair row i with the i-th m_bPreviousIllustrator flag and loop to a fixed 4. A new version needs
// a row here, a flag member, an entry in both flag arrays and new loop bounds.
constexpr IllustratorVersion kIllustratorVersions[] = {
    {2020, L"C:\\Program Files\\Adobe\\Adobe Illustrator 2020\\Plug-ins",
     L"C:\\Program Files\\Adobe\\Adobe Illustrator 2020\\Plug-ins\\VazuDuderUzazAi2020.aip",
     "CAdobePlugIn::InstallIllustratorPlugIn: CopyAIPSuccess2020 = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: 2020 AIP re-install copy result = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: no previous Illustrator AIP 2020 found\n"},
    {2021, L"C:\\Program Files\\Adobe\\Adobe Illustrator 2021\\Plug-ins",
     L"C:\\Program Files\\Adobe\\Adobe Illustrator 2021\\Plug-ins\\VazuDuderUzazAi2020.aip",
     "CAdobePlugIn::InstallIllustratorPlugIn: CopyAIPSuccess2021 = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: 2021 AIP re-install copy result = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: no previous Illustrator AIP 2021 found\n"},
    {2022, L"C:\\Program Files\\Adobe\\Adobe Illustrator 2022\\Plug-ins",
     L"C:\\Program Files\\Adobe\\Adobe Illustrator 2022\\Plug-ins\\VazuDuderUzazAi2020.aip",
     "CAdobePlugIn::InstallIllustratorPlugIn: CopyAIPSuccess2022 = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: 2022 AIP re-install copy result = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: no previous Illustrator AIP 2022 found\n"},
    {2023, L"C:\\Program Files\\Adobe\\Adobe Illustrator 2023\\Plug-ins",
     L"C:\\Program Files\\Adobe\\Adobe Illustrator 2023\\Plug-ins\\VazuDuderUzazAi2020.aip",
     "CAdobePlugIn::InstallIllustratorPlugIn: CopyAIPSuccess2023 = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: 2023 AIP re-install copy result = %d\n",
     "CAdobePlugIn::CustomProcessingForAdobeApps: no previous Illustrator AIP 2023 found\n"},
};

}  // namespace

CAdobePlugIn::CAdobePlugIn()
    : m_strAltGuid1(L"18f4ca02ad3f3a1b"),
      m_strAltGuid2(L"5c018ceeb4979712"),
      m_strAltGuid3(L"4af460473371b9c6"),
      m_strAltGuid4(L"f1fc90be063306ef") {
  m_strGuid = L"18f4ca02ad3f3a1b";
  m_nPlugInBit = 8;
  m_bNeedsAdminPriv = 1;
}

// Remembers the identifier even when it does not match, because Install and
// CustomProcessingForAdobeApps read m_strRequestedGuid later. It therefore has to run before
// Install, or the Illustrator branch and the status note work with an older or empty identifier.
int CAdobePlugIn::IsThisYou(const std::wstring& strGuid) {
  QORV_LOG_INFO("CAdobePlugIn::IsThisYou()\n");
  m_strRequestedGuid = strGuid;
  for (const std::wstring* candidate : {&m_strAltGuid1, &m_strAltGuid2, &m_strAltGuid4, &m_strAltGuid3}) {
    if (PlugInTextEqualsNoCase(strGuid, *candidate)) return 1;
  }
  return 0;
}

int CAdobePlugIn::IsInstalled() {
  QORV_LOG_INFO("CAdobePlugIn::IsInstalled()\n");
  return IsValidDirectoryPath(kExtensionFolder) ? 1 : 0;
}

// The two halves are decided separately: the extension is copied only when its folder is missing,
// while the Illustrator step also runs when the extension was there already. So an Illustrator
// request still places its file on a machine that has the extension. A failed extension copy ends
// the work, and its code is returned unchanged.
int CAdobePlugIn::Install(int bUpgrade) {
  QORV_LOG_INFO("CAdobePlugIn::Install()\n");
  int result = CCommandSet::SUCCESS;
  bool copied = true;
  if (IsInstalled() == 1) {
    QORV_LOG_DEBUG("Adobe PlugIn::Install: already installed, skipping installation\n");
  } else {
    QORV_LOG_DEBUG("Adobe PlugIn::Install: not installed, proceeding with installation\n");
    result = CopyDirectory(FormatString(L"%s\\Plugins\\CEP\\*", m_strDataFolder.c_str()), kExtensionFolder, 0);
    copied = result == CCommandSet::SUCCESS;
  }
  if (copied) {
    QORV_LOG_DEBUG("AdobePlugIn::Install: requested guid = %ls, Result = %d\n", m_strRequestedGuid.c_str(), 0);
    // Nothing is lost by overwriting result here, since this branch is reached only while it is
    // still SUCCESS.
    result = CustomProcessingForAdobeApps();
    QORV_LOG_DEBUG("AdobePlugIn::Install: CustomProcessingForAdobeApps returned %d\n", result);
  }
  QORV_LOG_DEBUG("AdobePlugIn::Install bUpgrade = %d\n", bUpgrade);
  // An upgrade sends no note from here. The note for a plain install names the extension folder as
  // its key, also when the Illustrator file was what was asked for, and it can hold the caller up
  // for as long as 5 seconds.
  if (bUpgrade == 0) {
    if (InstallNotifier* notifier = InstallNotifier::instance()) {
      notifier->send_status(NarrowForStatus(m_strRequestedGuid),
                            result == 0 ? NoteStatus::PLUGIN_INSTALL_COMPLETED : NoteStatus::PLUGIN_INSTALL_FAILED,
                            "CAdobePlugIn::Install", NoteStatus::INSTALL, NarrowForStatus(kExtensionFolder), NoteKey::FILE, 5);
    }
  }
  return result;
}

// Compares the version in the installed manifest with the incoming one for equality, not for
// order: installed 1.2.3 against incoming 1.2.2 also answers UPGRADE_NEEDED. A missing extension
// answers UPGRADE_NOT_NEEDED, while a manifest that cannot be read, saved or parsed answers
// NO_RESULT, so callers can tell "no need" from "unknown".
int CAdobePlugIn::IsUpgradeNeeded(const std::wstring& strIncomingVersion) {
  QORV_LOG_INFO("CAdobePlugIn::IsUpgradeNeeded()\n");
  int result = CCommandSet::NO_RESULT;
  if (!IsValidDirectoryPath(kExtensionFolder)) {
    QORV_LOG_DEBUG("Adobe: IsUpgradeNeeded: no Adobe extension, path %ls not found\n", kExtensionFolder);
    QORV_LOG_DEBUG("UPGRADE_NOT_NEEDED\n");
    return CCommandSet::UPGRADE_NOT_NEEDED;
  }
  const std::wstring installedManifest = FormatString(L"%s\\CSXS\\manifest.xml", kExtensionFolder);
  QORV_LOG_DEBUG("File check: %ls\n", installedManifest.c_str());
  // This path serves the log lines only; the write itself goes by the bare file name through
  // WritePayloadWorkingCopy.
  const std::wstring workingCopy = FormatString(L"%s\\Plugins\\manifest.xml", PLUGIN_DATA_FOLDER);
  QORV_LOG_DEBUG("File check: %ls\n", workingCopy.c_str());

  // The installed manifest is kept as the payload's working copy, written only through the
  // secured payload folder, and its version read from the copy's bytes.
  const std::optional<std::string> bytes = qorv::filesystem::read_file(installedManifest);
  // The empty check must stay first, as *bytes may only be read when the file was. A refused
  // working copy ends the check too, even though the version could be read from the bytes in
  // memory.
  if (!bytes || !WritePayloadWorkingCopy(L"manifest.xml", *bytes)) {
    QORV_LOG_ERROR("Adobe: IsUpgradeNeeded: failed to copy %ls to %ls\n", installedManifest.c_str(), workingCopy.c_str());
    return CCommandSet::NO_RESULT;
  }
  try {
    std::wstring text;
    for (char c : *bytes) {
      // Text behind a zero byte is not searched.
      if (c == '\0') break;
      // Going through unsigned char keeps bytes from 0x80 up in the range 0x80 to 0xFF; a direct
      // cast of a signed char would turn 0xE9 into 0xFFE9.
      text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    const std::wstring marker = kVersionMarker;
    const std::size_t found = text.find(marker);
    if (found == std::wstring::npos) {
      QORV_LOG_ERROR("No version string found in manifest file\n");
      return CCommandSet::NO_RESULT;
    }
    const std::size_t start = found + marker.size();
    std::size_t dot = start;
    for (int i = 0; i < 3; ++i) {
      dot = text.find(L'.', i == 0 ? start : dot + 1);
      if (dot == std::wstring::npos) return CCommandSet::NO_RESULT;
    }
    const std::wstring installed = text.substr(start, dot - start);
    int differ = 1;
    result = CCommandSet::UPGRADE_NOT_NEEDED;
    // An empty incoming version, which GetIncomingPluginVersion gives for a missing or malformed
    // version file, leaves the answer at UPGRADE_NOT_NEEDED. The variable differ feeds only the
    // log line below and stays 1 in that case.
    if (!installed.empty() && !strIncomingVersion.empty()) {
      if (PlugInTextEqualsNoCase(installed, strIncomingVersion)) differ = 0;
      else result = CCommandSet::UPGRADE_NEEDED;
    }
    QORV_LOG_DEBUG("Adobe: IsUpgradeNeeded: versions: prev, incoming; force upgrade, result = %ls, %ls, %d, %d\n",
                   installed.c_str(), strIncomingVersion.c_str(), differ, result);
    return result;
  } catch (const std::exception&) {
    QORV_LOG_ERROR("ERROR_READING_VERSION_REFERENCE\n");
    QORV_LOG_ERROR("Adobe: IsUpgradeNeeded: failed to copy %ls to %ls\n", installedManifest.c_str(), workingCopy.c_str());
    return CCommandSet::ERROR_READING_VERSION_REFERENCE;
  }
}

// A missing extension folder is no error, and the Illustrator files are still removed. A folder
// that cannot be deleted returns at once, before those files and their flags are touched.
int CAdobePlugIn::UnInstall() {
  QORV_LOG_INFO("CAdobePlugIn::UnInstall()\n");
  if (IsValidDirectoryPath(kExtensionFolder)) {
    if (ShellDeleteFolder(kExtensionFolder) != 0) {
      QORV_LOG_ERROR("AdobePlugIn::UnInstall: failed to delete path %ls\n", kExtensionFolder);
      return CCommandSet::REMOVE_FOLDER_FAILED;
    }
    QORV_LOG_DEBUG("AdobePlugIn::UnInstall: removed path %ls\n", kExtensionFolder);
  } else {
    QORV_LOG_DEBUG("AdobePlugIn::UnInstall: could not find path %ls\n", kExtensionFolder);
  }
  RemoveIllustratorFiles();
  return CCommandSet::SUCCESS;
}

// Leaves behind the flags that a later Install on the same object uses to put the files back. With
// files in 2021 and 2023 the flags become 0, 1, 0, 1, and the reinstall visits just those two
// versions. Each call overwrites all four flags, so a second removal without an install in between
// clears them.
void CAdobePlugIn::RemoveIllustratorFiles() {
  std::int32_t* flags[] = {&m_bPreviousIllustrator_2020, &m_bPreviousIllustrator_2021, &m_bPreviousIllustrator_2022,
                           &m_bPreviousIllustrator_2023};
  for (std::size_t i = 0; i < 4; ++i) {
    const IllustratorVersion& v = kIllustratorVersions[i];
    std::error_code ec;
    *flags[i] = qorv::filesystem::exists(v.target, ec) ? 1 : 0;
    // Has to follow the existence test above, or the flag would read 0 for a file that was there.
    DeleteFileIfItExists(v.target);
    QORV_LOG_DEBUG("AdobePlugIn::UnInstall: deleted %ls\n", v.target);
  }
}

// Chooses among three cases. The Illustrator identifier tries every version in the table; another
// identifier restores only the versions flagged by RemoveIllustratorFiles; with no flag set
// nothing is copied and the answer is SUCCESS.
int CAdobePlugIn::CustomProcessingForAdobeApps() {
  QORV_LOG_INFO("CAdobePlugIn::CustomProcessingForAdobeApps()\n");
  QORV_LOG_DEBUG("m_strRequestedGuid = %ls\n", m_strRequestedGuid.c_str());
  QORV_LOG_DEBUG("m_bPreviousIllustrator_2020 = %d\n", m_bPreviousIllustrator_2020);
  QORV_LOG_DEBUG("m_bPreviousIllustrator_2021 = %d\n", m_bPreviousIllustrator_2021);
  QORV_LOG_DEBUG("m_bPreviousIllustrator_2022 = %d\n", m_bPreviousIllustrator_2022);
  QORV_LOG_DEBUG("m_bPreviousIllustrator_2023 = %d\n", m_bPreviousIllustrator_2023);
  const std::int32_t flags[] = {m_bPreviousIllustrator_2020, m_bPreviousIllustrator_2021, m_bPreviousIllustrator_2022,
                                m_bPreviousIllustrator_2023};
  const bool illustratorRequest = PlugInTextEqualsNoCase(m_strRequestedGuid, kIllustratorGuid);
  const bool anyPrevious = flags[0] != 0 || flags[1] != 0 || flags[2] != 0 || flags[3] != 0;
  bool allCopied = true;
  if (illustratorRequest) {
    for (const IllustratorVersion& v : kIllustratorVersions) {
      const int copied = ProcessAIPFiles(v.version);
      QORV_LOG_DEBUG(v.installCopyLine, copied);
      // The copy has already run when its result is folded in, so one failed version does not keep
      // the later ones from being tried, yet it still makes the whole step answer
      // PLUGIN_FILE_COPY_FAILED.
      allCopied = allCopied && copied == 0;
    }
  } else if (anyPrevious) {
    QORV_LOG_DEBUG("CAdobePlugIn::CustomProcessingForAdobeApps(): upgrade case\n");
    for (std::size_t i = 0; i < 4; ++i) {
      const IllustratorVersion& v = kIllustratorVersions[i];
      if (flags[i] != 0) {
        const int copied = ProcessAIPFiles(v.version);
        QORV_LOG_DEBUG(v.reinstallCopyLine, copied);
        allCopied = allCopied && copied == 0;
      } else {
        // This text takes no argument, so it is passed as data behind "%s" and not as a format.
        QORV_LOG_DEBUG("%s", v.noPreviousLine);
      }
    }
  }
  const int bFinalResult = allCopied ? 1 : 0;
  QORV_LOG_INFO("CAdobePlugIn::CustomProcessingForAdobeApps:bFinalResult = %d\n", bFinalResult);
  return bFinalResult == 1 ? CCommandSet::SUCCESS : CCommandSet::PLUGIN_FILE_COPY_FAILED;
}

// Places the file for one version. An unknown version or an absent Illustrator folder answers
// SUCCESS, so a machine without that Illustrator does not fail the request. A file already at the
// target is left as it is; replacing an old one relies on RemoveIllustratorFiles having run first.
int CAdobePlugIn::ProcessAIPFiles(unsigned int uintVersion) {
  QORV_LOG_INFO("AdobePlugIn::ProcessAIPFiles: Illustrator uintVersion = %u\n", uintVersion);
  std::wstring folder;
  std::wstring target;
  bool known = false;
  for (const IllustratorVersion& v : kIllustratorVersions) {
    if (v.version == uintVersion) {
      folder = v.folder;
      target = v.target;
      known = true;
    }
  }
  if (!known) QORV_LOG_ERROR("ASSERT: CAdobePlugIn::ProcessAIPFiles(): unexpected version support\n");
  int bSuccess = 1;
  // For an unknown version, folder and target are still empty, so known is tested before the path
  // is.
  if (known && IsValidDirectoryPath(folder)) {
    QORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: strSource = %ls, Dest = %ls\n", kAipSource, target.c_str());
    std::error_code ec;
    const int bFileFound = qorv::filesystem::exists(target, ec) ? 1 : 0;
    QORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: bFileFound = %d\n", bFileFound);
    if (bFileFound != 0) {
      QORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: aip already exists at %ls\n", target.c_str());
    } else {
      // The plug-in file comes out of the payload: only from a payload nobody else can change.
      const bool copied =
          OpenSecuredPayloadFolder() &&
          qorv::filesystem::copy_file(kAipSource, target, qorv::filesystem::copy_options::overwrite_existing, ec) &&
          !ec;
      // The payload check stands first in the && chain, so a refused payload folder means the copy
      // is never attempted and the result here is 0.
      bSuccess = copied ? 1 : 0;
      QORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: aip copy from %ls to %ls result = %d\n", kAipSource, target.c_str(),
                     bSuccess);
    }
  } else {
    QORV_LOG_DEBUG("AdobePlugIn::ProcessAIPFiles: could not file Illustrator AIP path %ls, skipping copying of AIP file\n",
                   folder.c_str());
  }
  QORV_LOG_INFO("AdobePlugIn::ProcessAIPFiles: bSuccess = %d\n", bSuccess);
  return bSuccess != 0 ? CCommandSet::SUCCESS : CCommandSet::PLUGIN_FILE_COPY_FAILED;
}
