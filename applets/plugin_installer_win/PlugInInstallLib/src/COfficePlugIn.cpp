// The three Office add-ins: installed and removed by the VSTO installer, found through the user's
// uninstall entries, upgraded when the installed version differs from the payload's.

#include "PlugInInstallLib/CPlugIns.h"

#include <windows.h>
#include <wtsapi32.h>

#include <cwctype>

#include "PlugInInstallLib/InstallNotifier.h"
#include "PlugInInstallLib/PDRL_Utility.h"
#include "PlugInInstallLib/commandset.h"
#include "utils/log.h"

namespace {


// Runs the VSTO installer to add and remove three Office add-ins, and reports progress when a
// notifier exists. Install makes sure of the Visual Studio runtime tools, looks for an uninstall
// entry, clears the ClickOnce cache and then launches the installer with a .vsto path chosen by
// add-in name. The subclass constructors set the identity fields that the shared methods read.
// UnInstall builds its own command line and ends in FinishUnInstall, which cleans up as well. The
// upgrade check needs the version that the uninstall-entry scan stores as a side effect.
void Note(const std::wstring& guid, const std::wstring& text, std::int32_t operation) {
  QORV_LOG_DEBUG("%ls\n", text.c_str());
  if (InstallNotifier* notifier = InstallNotifier::instance()) notifier->send_status(guid, text, operation);
}

// Reports an outcome rather than progress: this narrow overload also takes a status code and the
// registry path of the uninstall entry. Without a notifier nothing is sent, so callers still
// return their own code.
void SendFinal(const std::wstring& guid, std::int32_t status, const std::wstring& text, std::int32_t operation,
               const std::wstring& keyPath, std::int32_t keyType) {
  if (InstallNotifier* notifier = InstallNotifier::instance()) {
    notifier->send_status(NarrowForStatus(guid), status, NarrowForStatus(text), operation, NarrowForStatus(keyPath),
                          keyType, 5);
  }
}

// The text up to its n-th dot (n >= 1), or empty when it has fewer dots.
std::wstring UpToDot(const std::wstring& text, int n) {
  std::size_t pos = std::wstring::npos;
  std::size_t from = 0;
  for (int i = 0; i < n; ++i) {
    pos = text.find(L'.', from);
    if (pos == std::wstring::npos) return {};
    from = pos + 1;
  }
  return text.substr(0, pos);
}

}  // namespace

// The base constructor has already filled m_strDataFolder when this body runs.
COfficePlugIn::COfficePlugIn() {
  m_strVstoInstallerPath = FormatString(L"%s\\%s", m_strDataFolder.c_str(), L"Plugins\\VSTO\\64bit\\10.0\\VSTOInstaller.exe");
}

// A service runs under its own account, so there the installer is started with the token of the
// user at the console; otherwise a plain launch already runs as that user. Callers read 0 as
// success and other codes as failure.
DWORD COfficePlugIn::RunVstoInstaller(const std::wstring& parameters) {
  if (IsRunningAsService() == 0) return LaunchProgramAndWait(m_strVstoInstallerPath, parameters, 0);
  const DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return GetLastError();
  HANDLE token = nullptr;
  // The call succeeds for a caller with the SE_TCB_NAME privilege, such as LocalSystem. The token
  // it hands back is owned here and closed after the launched program has been waited for.
  if (!WTSQueryUserToken(session, &token)) return GetLastError();
  const DWORD result = LaunchProgramAsUserAndWait(m_strVstoInstallerPath.c_str(), parameters.c_str(), token);
  CloseHandle(token);
  return result;
}

// Gives the runtime step's code when that step fails, VSTO_INSTALL_FAILED when the launch fails,
// and SUCCESS otherwise, also when the add-in was already there. Upgrade calls this after
// UnInstall, so the uninstall entry must be gone by then or the new payload is skipped.
int COfficePlugIn::Install(int bUpgrade) {
  QORV_LOG_INFO("COfficePlugIn::Install()\n");
  const std::int32_t operation = bUpgrade != 0 ? NoteStatus::UPDATE : NoteStatus::INSTALL;
  const int runtime = InstallVisualStudioRunTimeTools();
  QORV_LOG_DEBUG("COfficePlugIn::Install(): InstallVisualStudioRunTimeTools() returned=[%d]\n", runtime);
  // Tools that are already present count as success, so the next add-in on the same machine gets
  // past this point. A failure here sends a final status even during an upgrade.
  if (runtime != CCommandSet::SUCCESS && runtime != CCommandSet::RUNTIME_ALREADY_INSTALLED) {
    const std::wstring message = FormatString(L"%s COfficePlugIn::Install: ERROR runtime problem, quiting and returning %d",
                                              m_strAddInName.c_str(), runtime);
    QORV_LOG_ERROR("%ls\n", message.c_str());
    SendFinal(m_strGuid, NoteStatus::PLUGIN_INSTALL_FAILED, message, operation, L"", NoteKey::INVALID_TYPE);
    return runtime;
  }

  int result = CCommandSet::SUCCESS;
  if (IsInstalled() != 0) {
    QORV_LOG_DEBUG("%ls PlugIn::Install: already installed, skipping installation\n", m_strAddInName.c_str());
  } else {
    // The cache is emptied before the installer runs. The return code is ignored, so a failed
    // cleanup does not stop the installation; the 1 leaves the add-in's load-time value alone.
    CleanUp(1, operation);
    // The folder below Plugins depends on the application, the file name on the add-in. With the
    // data folder D:\P, Word gives: /install D:\P\Plugins\Word\VazuDuderUzazWordAddin.vsto /silent
    const wchar_t* format = nullptr;
    if (m_strAddInName == L"VazuDuderUzazExcelAddin") format = L"/install %s\\Plugins\\Excel\\%s.vsto /silent";
    else if (m_strAddInName == L"VazuDuderUzazPowerPointAddin") format = L"/install %s\\Plugins\\PowerPoint\\%s.vsto /silent";
    else if (m_strAddInName == L"VazuDuderUzazWordAddin") format = L"/install %s\\Plugins\\Word\\%s.vsto /silent";
    const std::wstring parameters =
        format != nullptr ? FormatString(format, m_strDataFolder.c_str(), m_strAddInName.c_str()) : std::wstring();
    QORV_LOG_DEBUG("%ls PlugIn::Install: Install VSTO with %ls %ls\n", m_strAddInName.c_str(),
                   m_strVstoInstallerPath.c_str(), parameters.c_str());
    const DWORD launched = RunVstoInstaller(parameters);
    QORV_LOG_DEBUG("%ls PlugIn::Install: LaunchProgramAndWait returned %x\n", m_strAddInName.c_str(), launched);
    if (launched != 0) {
      result = CCommandSet::VSTO_INSTALL_FAILED;
      if (InstallNotifier* notifier = InstallNotifier::instance())
        notifier->send_status(m_strGuid, L"COfficePlugIn::Install: Failed on LaunchProgramAndWait()", operation);
    }
  }
  QORV_LOG_DEBUG("%ls PlugIn::Install: bUpgrade = %d\n", m_strAddInName.c_str(), bUpgrade);
  // An upgrade leaves without a final status; its outcome travels back through Upgrade as the
  // return code.
  if (bUpgrade != 0) return result;
  // Scanned again after the launch, so that the final status can carry the path of an entry the
  // installer has just made.
  const std::wstring entry = ScanForInstalledAddIn();
  SendFinal(m_strGuid, result != 0 ? NoteStatus::PLUGIN_INSTALL_FAILED : NoteStatus::PLUGIN_INSTALL_COMPLETED,
            L"COfficePlugIn::Install", NoteStatus::INSTALL, entry, NoteKey::REGISTRY);
  return result;
}

// Needs two dots. With fewer the answer is empty, which IsUpgradeNeeded takes as no upgrade.
std::wstring COfficePlugIn::NormalizeIncomingVersion(const std::wstring& incoming) {
  const std::size_t firstDot = incoming.find(L'.');
  if (firstDot == std::wstring::npos) return {};
  const std::size_t secondDot = incoming.find(L'.', firstDot + 1);
  if (secondDot == std::wstring::npos) return {};
  // A leading zero of a two-digit middle part goes: 2.05.52 -> 2.5.52, 10.05.52 -> 10.5.52. The
  // prefix is the whole first part, whatever its length.
  if (secondDot >= 2 && secondDot - 2 > firstDot && incoming[secondDot - 2] == L'0') {
    // In 2.05.52 the dots sit at 1 and 4, so "2." is joined to the text from index 3, "5.52". In
    // 2.0.52 the index tested would be the first dot itself, so a middle part of one digit stays
    // whole.
    return incoming.substr(0, firstDot + 1) + incoming.substr(secondDot - 1);
  }
  return incoming;
}

// A difference in either direction asks for an upgrade, so an older payload also replaces a newer
// installation.
int COfficePlugIn::IsUpgradeNeeded(const std::wstring& strIncomingVersion) {
  QORV_LOG_INFO("COfficePlugIn::IsUpgradeNeeded()\n");
  // The scan has to come before the comparison because it fills m_strInstalledVersion. When it
  // finds nothing that field keeps its former value, and leaving here keeps an old version out of
  // the comparison.
  if (ScanForInstalledAddIn().empty()) {
    QORV_LOG_DEBUG("COfficePlugIn::IsUpgradeNeeded(): Office Addin: IsUpgradeNeeded:  Addin %ls is not installed\n",
                   m_strAddInName.c_str());
    return CCommandSet::UPGRADE_NOT_NEEDED;
  }
  const std::wstring installed = UpToDot(m_strInstalledVersion, 3);
  const std::wstring incoming = NormalizeIncomingVersion(strIncomingVersion);
  int result = CCommandSet::UPGRADE_NOT_NEEDED;
  // Goes to the log and has no influence on the result.
  int forceUpgrade = 1;
  if (!installed.empty() && !incoming.empty()) {
    if (PlugInTextEqualsNoCase(installed, incoming)) forceUpgrade = 0;
    else result = CCommandSet::UPGRADE_NEEDED;
  }
  QORV_LOG_DEBUG(
      "COfficePlugIn::IsUpgradeNeeded(): Office Addin: IsUpgradeNeeded: versions: name, prev; incoming, force upgrade, "
      "result = %ls, %ls, %ls, %d, %d\n",
      m_strAddInName.c_str(), m_strInstalledVersion.c_str(), strIncomingVersion.c_str(), forceUpgrade, result);
  QORV_LOG_INFO("COfficePlugIn::IsUpgradeNeeded(): (return result) UpgradeNeeded = %d\n", result);
  return result;
}

// With bInstallation nonzero this clears the cache; with 0 it also deletes the add-in's load-time
// value. The return code speaks for the launch alone, while the outcome of the deletion appears in
// the status text.
int COfficePlugIn::CleanUp(int bInstallation, int operation) {
  QORV_LOG_INFO("COfficePlugIn::CleanUp()\n");
  if (InstallNotifier* notifier = InstallNotifier::instance())
    notifier->send_status(m_strGuid, L"COfficePlugIn::CleanUp()", operation);
  // rundll32 calls the CleanOnlineAppCache export of dfshim.dll, the ClickOnce library. VSTO
  // add-ins are deployed through ClickOnce, whose cache can hold an earlier copy.
  const DWORD launched = LaunchProgramAndWait(L"C:\\Windows\\System32\\rundll32.exe",
                                              L"C:\\Windows\\system32\\dfshim.dll CleanOnlineAppCache", 0);
  // The pause follows a failed launch too, so an uninstall takes at least these two seconds.
  PlugInSleep(2000);
  Note(m_strGuid, FormatString(L"COfficePlugIn::CleanUp: Launch returned %x, waiting 2 seconds", launched), operation);
  if (bInstallation != 0) {
    Note(m_strGuid, L"COfficePlugIn::CleanUp: called during installation", operation);
  } else {
    // For Excel this is Software\Microsoft\Office\16.0\Excel\AddInLoadTimes, and the value deleted
    // there is named after the add-in.
    const std::wstring key = FormatString(L"Software\\Microsoft\\Office\\16.0\\%s\\AddInLoadTimes", m_strAppName.c_str());
    const int deleted = DeleteRegistryValue(HKEY_CURRENT_USER, key, m_strAddInName, 1);
    Note(m_strGuid,
         FormatString(L"COfficePlugIn::CleanUp: called during UnInstallation: attempt to clean up registry variable %s "
                      L"name %s returned %d",
                      key.c_str(), m_strAddInName.c_str(), deleted),
         operation);
  }
  const int result = launched != 0 ? CCommandSet::CACHE_CLEANUP_FAILED : CCommandSet::SUCCESS;
  Note(m_strGuid, FormatString(L"COfficePlugIn::CleanUp: done, returning Result = %d", result), operation);
  return result;
}

// The result is settled from the installer's code before the cleanup. CleanUp runs after a failed
// uninstall as well, and its own code is dropped.
int COfficePlugIn::FinishUnInstall(DWORD launched) {
  const int result = launched != 0 ? CCommandSet::VSTO_UNINSTALL_FAILED : CCommandSet::SUCCESS;
  CleanUp(0, NoteStatus::UNINSTALL);
  return result;
}

CExcelPlugIn::CExcelPlugIn() {
  m_strGuid = L"6318a727d31bc5d7";
  // Serves three purposes: it selects the command line in Install, names the .vsto file and must
  // equal the DisplayName of the uninstall entry. A change here has to match the payload and the
  // name written out in UnInstall.
  m_strAddInName = L"VazuDuderUzazExcelAddin";
  m_strAppName = L"Excel";
  // Returned by a silent upgrade. The three add-ins use 2, 1 and 4, which stay distinguishable
  // when combined.
  m_nPlugInBit = 2;
}

// Builds the same .vsto path as Install, so the two must change together. There is no check for an
// installed add-in first; the installer's code decides.
int CExcelPlugIn::UnInstall() {
  QORV_LOG_INFO("CExcelPlugIn::UnInstall()\n");
  const std::wstring parameters =
      FormatString(L"/Uninstall %s\\Plugins\\Excel\\%s.vsto /silent", m_strDataFolder.c_str(), L"VazuDuderUzazExcelAddin");
  QORV_LOG_INFO("CExcelPlugIn::UnInstall: strParameters = %ls\n", parameters.c_str());
  const DWORD launched = RunVstoInstaller(parameters);
  QORV_LOG_INFO("Excel PlugIn::UnInstall: LaunchProgramAndWait returned %ld\n", static_cast<long>(launched));
  return FinishUnInstall(launched);
}

// The comparison ignores case, so the hex digits may arrive in upper or lower case.
int CExcelPlugIn::IsThisYou(const std::wstring& strGuid) {
  QORV_LOG_INFO("CExcelPlugIn::IsThisYou()\n");
  return PlugInTextEqualsNoCase(strGuid, m_strGuid) ? 1 : 0;
}

// Reads the registry on each call instead of caching, which lets Install see the state left by a
// preceding UnInstall. A hit also refreshes m_strInstalledVersion.
int CExcelPlugIn::IsInstalled() {
  QORV_LOG_INFO("CExcelPlugIn::IsInstalled()\n");
  return ScanForInstalledAddIn().empty() ? 0 : 1;
}

CPowerPointPlugIn::CPowerPointPlugIn() {
  m_strGuid = L"f265758a5c0c92d3";
  m_strAddInName = L"VazuDuderUzazPowerPointAddin";
  m_strAppName = L"PowerPoint";
  m_nPlugInBit = 1;
}

int CPowerPointPlugIn::UnInstall() {
  QORV_LOG_INFO("CPowerPointPlugIn::UnInstall()\n");
  QORV_LOG_DEBUG("CCommandSet::RESULT_CODES CPowerPointPlugIn::UnInstall()\n");
  const std::wstring parameters = FormatString(L"/Uninstall %s\\Plugins\\PowerPoint\\%s.vsto /silent",
                                               m_strDataFolder.c_str(), L"VazuDuderUzazPowerPointAddin");
  QORV_LOG_DEBUG("CPowerPointPlugIn::UnInstall: strParameters = %ls\n", parameters.c_str());
  const DWORD launched = RunVstoInstaller(parameters);
  QORV_LOG_DEBUG("PowerPoint::UnInstall: LaunchProgramAndWait returned %x\n", launched);
  return FinishUnInstall(launched);
}

int CPowerPointPlugIn::IsThisYou(const std::wstring& strGuid) {
  QORV_LOG_INFO("CPowerPointPlugIn::IsThisYou()\n");
  return PlugInTextEqualsNoCase(strGuid, m_strGuid) ? 1 : 0;
}

int CPowerPointPlugIn::IsInstalled() {
  QORV_LOG_INFO("CPowerPointPlugIn::IsInstalled()\n");
  return ScanForInstalledAddIn().empty() ? 0 : 1;
}

CWordPlugIn::CWordPlugIn() {
  m_strGuid = L"facafed1e789dace";
  m_strAddInName = L"VazuDuderUzazWordAddin";
  m_strAppName = L"Word";
  m_nPlugInBit = 4;
}

int CWordPlugIn::UnInstall() {
  QORV_LOG_INFO("CWordPlugIn::UnInstall()\n");
  QORV_LOG_DEBUG("CCommandSet::RESULT_CODES CWordPlugIn::UnInstall()\n");
  const std::wstring parameters =
      FormatString(L"/Uninstall %s\\Plugins\\Word\\%s.vsto /silent", m_strDataFolder.c_str(), L"VazuDuderUzazWordAddin");
  QORV_LOG_DEBUG("CWordPlugIn::UnInstall: strParameters = %ls\n", parameters.c_str());
  const DWORD launched = RunVstoInstaller(parameters);
  QORV_LOG_DEBUG("Word::UnInstall: LaunchProgramAndWait returned %x\n", launched);
  return FinishUnInstall(launched);
}

int CWordPlugIn::IsThisYou(const std::wstring& strGuid) {
  QORV_LOG_INFO("CWordPlugIn::IsThisYou()\n");
  return PlugInTextEqualsNoCase(strGuid, m_strGuid) ? 1 : 0;
}

int CWordPlugIn::IsInstalled() {
  QORV_LOG_INFO("CWordPlugIn::IsInstalled()\n");
  return ScanForInstalledAddIn().empty() ? 0 : 1;
}

// Replaces the empty answer of the base with Word's own identifier.
std::wstring CWordPlugIn::GetOfficeGuid() {
  QORV_LOG_INFO("CWordPlugIn::GetOfficeGuid()\n");
  return m_strGuid;
}

CVstoInstaller::CVstoInstaller() { m_strGuid = L"15dda906dfdffc11"; }

// Tools that are already there become plain success, so a repeated install does not look like a
// failure. Other codes pass through, and the upgrade flag makes no difference.
int CVstoInstaller::Install(int /*bUpgrade*/) {
  const int result = COfficePlugIn::InstallVisualStudioRunTimeTools();
  return result == CCommandSet::RUNTIME_ALREADY_INSTALLED ? CCommandSet::SUCCESS : result;
}

int CVstoInstaller::IsThisYou(const std::wstring& strGuid) { return PlugInTextEqualsNoCase(strGuid, m_strGuid) ? 1 : 0; }

int CVstoInstaller::IsInstalled() { return COfficePlugIn::AreVisualStudioRunTimeToolsInstalled(); }
