// The request road: the privilege marker, the switch, the plug-in set and the one action over it.

#include "PlugInInstallLib/PlugInInstallLib.h"

#include <windows.h>
#include <winreg.h>

#include "PlugInInstallLib/CTrustVarMgr.h"
#include "PlugInInstallLib/InstallNotifier.h"
#include "PlugInInstallLib/PDRL_Utility.h"
#include "utils/log.h"

namespace {

// ProcessPlugIn carries out codes 0, 1, 4 and 5 and answers PLUGIN_NOT_FOUND for others. Codes 6
// to 8 belong to UpgradePlugIns, which treats 6 and 7 alike and sets only 8 apart.
constexpr std::uint32_t kActionInstall = 0;
constexpr std::uint32_t kActionRemove = 1;
constexpr std::uint32_t kActionReportInstalled = 4;
constexpr std::uint32_t kActionReportUpgrades = 5;
constexpr std::uint32_t kActionUpgrade = 6;
constexpr std::uint32_t kActionUpgradeOtherAccounts = 7;
constexpr std::uint32_t kActionSilentUpdate = 8;

// A forced result skips the installation: a value named after the identifier, of at most 4 bytes.
bool HasForcedInstallResult(const std::wstring& strGuid) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, FORCE_INSTALL_RESULT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  // Only the presence of the value counts, not its data: a stored 0 forces the result just as a 1
  // does. Data over 4 bytes makes the query fail and so forces nothing.
  DWORD data = 0;
  DWORD bytes = sizeof(data);
  const bool forced =
      RegQueryValueExW(key, strGuid.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&data), &bytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  return forced;
}

}  // namespace

// Built on the first call and kept for the life of the process, so its fields carry over from one
// InstallPlugIns call to the next.
CPlugInInstallLibApp& TheApp() {
  static CPlugInInstallLibApp app;
  return app;
}

std::int32_t InstallPlugIns(const std::wstring& parameters) { return TheApp().RunInstallPlugIns(parameters); }

CPlugInInstallLibApp::CPlugInInstallLibApp() : CPlugInInstallLibApp(TheTrustVarMgr()) {}

// Takes the manager from outside, so that another one can be used in place of the shared
// TheTrustVarMgr().
CPlugInInstallLibApp::CPlugInInstallLibApp(CTrustVarMgr& trustVarMgr) : m_TrustVarMgr(trustVarMgr) {
  QORV_LOG_INFO("CPlugInInstallLibApp::CPlugInInstallLibApp()\n");
}

// The notifier is created before any work and destroyed after it, because progress notes and the
// closing status go out only while it exists. The answer stays -1 when the privilege marker is
// missing or no switch follows it.
std::int32_t CPlugInInstallLibApp::RunInstallPlugIns(const std::wstring& parameters) {
  QORV_LOG_INFO("InstallPlugIns()\n");
  InstallNotifier::create();
  QORV_LOG_INFO("----- START PLUG IN INSTALLER DLL -----\n");
  const std::wstring text = parameters;
  QORV_LOG_DEBUG("----- CPlugInInstallLibApp: InstallPlugIns: std parameters = %ls\n", text.c_str());

  std::int32_t result = -1;
  const std::size_t marker = text.find(L"/priv");
  if (marker != std::wstring::npos) {
    m_bAdminPriv = text.find(L"priv-admin") != std::wstring::npos ? 1 : 0;
    QORV_LOG_DEBUG("----- CPlugInInstallLibApp: InstallPlugIns: m_bAdminPriv = %d\n", m_bAdminPriv);
    // Starting two characters on skips the marker's own slash. In "/priv-admin /k" the marker is
    // at 0, the search from 2 finds the slash at 12, and "/k" is passed on. Whatever stands before
    // the marker is dropped.
    const std::size_t slash = text.find(L'/', marker + 2);
    if (slash != std::wstring::npos) {
      const std::wstring withoutMarker = text.substr(slash);
      QORV_LOG_DEBUG("----- CPlugInInstallLibApp: InstallPlugIns: parameters without marker = %ls\n",
                     withoutMarker.c_str());
      result = PreparePlugInInstall(withoutMarker);
    }
  }
  if (result == -1) QORV_LOG_ERROR("----- CPlugInInstallLibApp: InstallPlugIns: invalid privilege marker\n");
  QORV_LOG_DEBUG("----- CPlugInInstallLibApp: InstallPlugIns: returning %d to caller\n", result);
  InstallNotifier::destroy();
  return result;
}

// Runs one request from start to end: command line, trust variables, incoming version, parsing,
// plug-in set, one action, clean-up, closing status. The clean-up and the closing status also run
// when the parameters are invalid.
std::int32_t CPlugInInstallLibApp::PreparePlugInInstall(const std::wstring& parameters) {
  QORV_LOG_INFO("CPlugInInstallLibApp::PreparePlugInInstall()\n");
  m_CommandSet.SetCommandLine(parameters);
  QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: parameters = %ls\n", parameters.c_str());
  m_TrustVarMgr.Initialize();
  // Read once, before any action, since the upgrade query and the upgrades compare against it. It
  // is empty when the version file cannot be used.
  m_strIncomingVersion = GetIncomingPluginVersion();
  QORV_LOG_DEBUG("----- CPlugInInstallLibApp: incoming plug-in version = %ls\n", m_strIncomingVersion.c_str());
  // With admin rights the certificates are imported before the command line is even parsed, so
  // this happens for every request. Its result does not affect the answer.
  if (m_bAdminPriv == 1) ImportCertificates(false);

  // Stays the answer when parsing fails and also when none of the branches below matches.
  std::int32_t result = CCommandSet::INVALID_COMMANDS;
  if (m_CommandSet.ProcessCommandSet() != 0) {
    QORV_LOG_ERROR(
        "CPlugInInstallLibApp::PreparePlugInInstall: command line parameters either invalid or missing\n");
  } else {
    const CCommandSet& c = m_CommandSet;
    QORV_LOG_DEBUG(
        "CPlugInInstallLibApp::PreparePlugInInstall: flags are:\nimport certs and install Adobe = %d\ninstall = "
        "%d\nUnInstall = %d\nupgrade = %d\nrestore trusted variables = %d\nquery upgrade needed = %d\ncheck for "
        "addmins = %d\nimport certs = %d\nupgrade on other accts = %d\nsilent update = %d\n",
        c.m_bImportCertsInstallAdobe, c.m_bInstall, c.m_bUnInstallAll, c.m_bUpgrade, c.m_bRestoreTrustedVars,
        c.m_bQueryUpgradeNeeded, c.m_bCheckForAddins, c.m_bImportCerts, c.m_bUpgradeOtherAccts, c.m_bSilentUpdate);
    LoadPlugInSet();

    // The first matching branch wins and the others are not tried: with both install and upgrade
    // set, only the installation runs.
    if (c.m_bInstall != 0 || c.m_bImportCertsInstallAdobe != 0) {
      result = InstallByIdentifiers();
    } else if (c.m_bCheckForAddins != 0) {
      QORV_LOG_DEBUG(
          "CPlugInInstallLibApp::PreparePlugInInstall: processing request to check for any installed addins\n");
      // The answer here, as in the upgrade query below, is a mask of plug-in bits and not an error
      // code, so a nonzero number does not mean failure.
      result = static_cast<std::int32_t>(ProcessPlugIn(kActionReportInstalled, L"", 1));
      QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: ProcessPlugIn returned %d\n", result);
    } else if (c.m_bQueryUpgradeNeeded != 0) {
      QORV_LOG_DEBUG(
          "CPlugInInstallLibApp::PreparePlugInInstall: processing request to check for any installed addins\n");
      result = static_cast<std::int32_t>(ProcessPlugIn(kActionReportUpgrades, L"", 1));
      QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: ProcessPlugIn returned %d\n", result);
    } else if (c.m_bImportCerts != 0) {
      result = ImportCertificates(true);
    } else if (c.m_bUnInstallAll != 0) {
      QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: UnInstall ALL\n");
      result = static_cast<std::int32_t>(ProcessPlugIn(kActionRemove, L"", 1));
      if (result == 0) QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: UnInstall all succeeded\n");
      else QORV_LOG_WARN("CPlugInInstallLibApp::PreparePlugInInstall: ProcessPlugIn returned %d\n", result);
    } else if (c.m_bUpgrade != 0 || c.m_bUpgradeOtherAccts != 0 || c.m_bSilentUpdate != 0) {
      result = UpgradeRequest();
    } else if (c.m_bRestoreTrustedVars != 0) {
      // The list of variables is set up before the restore, the same order ImportCertificates
      // keeps before its import.
      m_TrustVarMgr.InitializeTrustRegVariablesList();
      m_TrustVarMgr.RestoreRegistryVariablesDirect();
      result = CCommandSet::SUCCESS;
    } else if (c.m_bTestNotification != 0) {
      TestNotification();
      result = CCommandSet::SUCCESS;
    }
  }

  m_nResult = result;
  QORV_LOG_DEBUG("----- PindrelApp::InitInstance: calling CleanUpTrustedRegVars\n");
  // Restores the user's Office settings and releases the plug-ins before the updater is told that
  // everything is finished.
  CleanUpTrustedRegVars();
  if (InstallNotifier* notifier = InstallNotifier::instance()) {
    // Waits up to five seconds, against one for a progress note. Only a plain upgrade request is
    // reported as UPDATE; a silent update or one for other accounts goes out as INSTALL.
    notifier->send_status("", NoteStatus::ALL_OPERATIONS_COMPLETED, "Success",
                          m_CommandSet.m_bUpgrade != 0 ? NoteStatus::UPDATE : NoteStatus::INSTALL, "",
                          NoteKey::INVALID_TYPE, 5);
  }
  return m_nResult;
}

// Installs the requested identifiers one after another and goes on after a failure. The
// certificates and the runtime come first when the request asks for them, as the plug-ins are
// installed afterwards.
std::int32_t CPlugInInstallLibApp::InstallByIdentifiers() {
  int importFlag = 0;
  if (m_CommandSet.m_bImportCertsInstallAdobe != 0) {
    QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: (install Adobe) import certificates\n");
    if (ImportCertificates(true) == 0) importFlag = 1;
  }
  std::wstring guid = m_CommandSet.GetFirstGuid();
  QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: processing request to install guid %ls\n", guid.c_str());
  std::int32_t collected = 0;
  while (!guid.empty()) {
    const std::int32_t r = static_cast<std::int32_t>(ProcessPlugIn(kActionInstall, guid, 0));
    if (r != 0) {
      QORV_LOG_ERROR("CPlugInInstallLibApp::PreparePlugInInstall: ProcessPlugIn returned %d\n", r);
      // Keeps the first failure: results 0, 7 and 3 give 7.
      if (collected == 0) collected = r;
    } else {
      QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: processing next install guid request %ls\n",
                     guid.c_str());
    }
    guid = m_CommandSet.GetNextGuid();
  }
  // The flag is left out only if the import and the runtime step both ended with zero. A plain
  // install request does not run that step, so its answer carries the flag even when the plug-ins
  // installed well, and callers must separate it from the error code.
  return importFlag == 1 ? collected : (collected | CCommandSet::CERTIFICATES_NOT_IMPORTED_FLAG);
}

std::int32_t CPlugInInstallLibApp::UpgradeRequest() {
  // The installed version is looked up only if the request names other accounts.
  const bool otherAccounts = m_CommandSet.m_bUpgradeOtherAccts != 0 && IsSecondaryAcctUpgradeNeeded();
  QORV_LOG_DEBUG(
      "CPlugInInstallLibApp::PreparePlugInInstall: upgrade case: upgrade = %d, Upgrade 2nd Accts = %d, silent update = "
      "%d\n",
      m_CommandSet.m_bUpgrade, otherAccounts ? 1 : 0, m_CommandSet.m_bSilentUpdate);
  // When several upgrade flags are set, other accounts come before a silent update, and that
  // before a plain upgrade.
  const std::uint32_t actionCode = otherAccounts                        ? kActionUpgradeOtherAccounts
                                   : m_CommandSet.m_bSilentUpdate != 0 ? kActionSilentUpdate
                                                                        : kActionUpgrade;
  if (m_CommandSet.m_bUpgrade != 0 || otherAccounts || m_CommandSet.m_bSilentUpdate != 0) {
    QORV_LOG_DEBUG(
        "CPlugInInstallLibApp::PreparePlugInInstall: processing request to upgrade all plug-ins: actionCode = %d\n",
        static_cast<int>(actionCode));
    const std::int32_t result = static_cast<std::int32_t>(UpgradePlugIns(actionCode));
    if (result == 0) QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: upgrade OK\n");
    else QORV_LOG_ERROR("CPlugInInstallLibApp::PreparePlugInInstall: upgrade error: result = %d\n", result);
    return result;
  }
  QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: no upgrade needed for Adobe on other user accounts\n");
  // Reached when other accounts were the only request and the version check found nothing to do,
  // which counts as success.
  return CCommandSet::SUCCESS;
}

// The order matters: FindInstalledAddinVersion takes the first match, and a sweep reports its
// first failure. Entries are appended, so the list must be empty beforehand; CleanUpTrustedRegVars
// sees to that at the end of each request, or a second call would handle each plug-in twice.
int CPlugInInstallLibApp::LoadPlugInSet() {
  QORV_LOG_INFO("CPlugInInstallLibApp::LoadPlugInSet()\n");
  m_listPlugIns.push_back(std::make_shared<CAdobePlugIn>());
  m_listPlugIns.push_back(std::make_shared<CLightRoomPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CExcelPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CPowerPointPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CWordPlugIn>());
  m_listPlugIns.push_back(std::make_shared<CVstoInstaller>());
  return 1;
}

// Applies one action either to the plug-in that recognizes strGuid or, with bProcessAll set, to
// the whole list. A single request ends at its match and answers that plug-in's result, or
// PLUGIN_NOT_FOUND if none recognizes the identifier. Reports answer the mask gathered over the
// list.
std::uint32_t CPlugInInstallLibApp::ProcessPlugIn(std::uint32_t actionCode, const std::wstring& strGuid,
                                                  std::uint32_t bProcessAll) {
  QORV_LOG_INFO("CPlugInInstallLibApp::ProcessPlugIn(): actionCode=%d, strGuid=[%ls], bProcessAll=%d\n",
                static_cast<int>(actionCode), strGuid.c_str(), static_cast<int>(bProcessAll));
  std::uint32_t installedBits = 0;
  std::uint32_t upgradeBits = 0;
  if (m_listPlugIns.empty()) return CCommandSet::PLUGIN_NOT_FOUND;
  std::uint32_t running = CCommandSet::PLUGIN_NOT_FOUND;
  // Over the whole set, an install or removal answers its first failure: a failure of one plug-in
  // must not pass for success because the last one did well.
  std::uint32_t firstFailure = 0;
  for (const std::shared_ptr<CPlugInBase>& plugIn : m_listPlugIns) {
    if (!plugIn) {
      running = CCommandSet::PLUGIN_NOT_FOUND;
      continue;
    }
    if (bProcessAll == 0 && plugIn->IsThisYou(strGuid) == 0) {
      running = CCommandSet::PLUGIN_NOT_FOUND;
      continue;
    }
    std::uint32_t step = CCommandSet::PLUGIN_NOT_FOUND;
    switch (actionCode) {
      case kActionInstall: {
        // Certificates are imported at most once by this step, when the first plug-in that needs
        // them comes up. The flag also tells CleanUpTrustedRegVars to restore the user's Office
        // settings.
        if (m_bCertificatesImported == 0) {
          m_bCertificatesImported = plugIn->NeedsCertificates();
          if (m_bCertificatesImported != 0) ImportCertificates(false);
        }
        if (HasForcedInstallResult(strGuid)) {
          step = CCommandSet::SUCCESS;
          // The updater is still notified although Install is not called, and the certificate step
          // above has already run.
          plugIn->SendNotification(0);
          QORV_LOG_DEBUG("ProcessPlugIn(): Plug-in ***FORCED*** Install result = %d, guid = %ls\n", static_cast<int>(step),
                         strGuid.c_str());
        } else {
          step = static_cast<std::uint32_t>(plugIn->Install(0));
          QORV_LOG_DEBUG("ProcessPlugIn(): Plug-in Install result = %d\n", static_cast<int>(step));
        }
        break;
      }
      case kActionRemove:
        // A plug-in that is not installed counts as removed, so removing everything succeeds on a
        // machine with only some of them.
        step = plugIn->IsInstalled() != 0 ? static_cast<std::uint32_t>(plugIn->UnInstall()) : 0;
        QORV_LOG_DEBUG("ProcessPlugIn(): Plug-in UnInstall result = %d\n", static_cast<int>(step));
        break;
      case kActionReportInstalled:
        if (plugIn->IsInstalled() != 0) {
          installedBits |= static_cast<std::uint32_t>(plugIn->m_nPlugInBit);
          QORV_LOG_DEBUG("ProcessPlugIn(): For Plug-in %ls check for addin result = %d, cumul result = %d\n",
                         plugIn->m_strGuid.c_str(), plugIn->m_nPlugInBit, static_cast<int>(installedBits));
        } else {
          QORV_LOG_DEBUG("ProcessPlugIn(): Plug-in %ls is not installed\n", plugIn->m_strGuid.c_str());
        }
        // Set to the whole mask so far, also for a plug-in that is not installed; otherwise the
        // last one would wipe the bits found before it. With bits 1 and 4 found, the answer is 5.
        step = installedBits;
        break;
      case kActionReportUpgrades:
        if (plugIn->IsInstalled() != 0) {
          const int needed = plugIn->IsUpgradeNeeded(m_strIncomingVersion);
          QORV_LOG_DEBUG("ProcessPlugIn(): NeedUpgrade = %d\n", needed);
          // Only UPGRADE_NEEDED sets the bit; any other answer of the check leaves the mask as it
          // was.
          const std::uint32_t bit =
              needed == CCommandSet::UPGRADE_NEEDED ? static_cast<std::uint32_t>(plugIn->m_nPlugInBit) : 0;
          upgradeBits |= bit;
          QORV_LOG_DEBUG("ProcessPlugIn(): For Plug-in %ls is upgrade needed result = %d, cumul result = %d\n",
                         plugIn->m_strGuid.c_str(), static_cast<int>(bit), static_cast<int>(upgradeBits));
        } else {
          QORV_LOG_DEBUG("ProcessPlugIn(): Plug-in %ls is not installed\n", plugIn->m_strGuid.c_str());
        }
        step = upgradeBits;
        break;
      default:
        step = CCommandSet::PLUGIN_NOT_FOUND;
        break;
    }
    if (bProcessAll == 0) return step;
    if ((actionCode == kActionInstall || actionCode == kActionRemove) && step != 0 && firstFailure == 0)
      firstFailure = step;
    running = step;
  }
  if ((actionCode == kActionInstall || actionCode == kActionRemove) && firstFailure != 0) return firstFailure;
  return running;
}

// Upgrades each plug-in in turn, with two ways of answering. A silent update ORs the results
// together, so 1 and 4 give 5. Other upgrades answer the first real error, or NO_RESULT when there
// was none.
std::uint32_t CPlugInInstallLibApp::UpgradePlugIns(std::uint32_t actionCode) {
  QORV_LOG_INFO("CPlugInInstallLibApp::UpgradePlugIns()\n");
  std::uint32_t result = CCommandSet::NO_RESULT;
  std::uint32_t silentResult = 0;
  ImportCertificates(false);
  if (m_listPlugIns.empty()) return actionCode == kActionSilentUpdate ? 0u : static_cast<std::uint32_t>(CCommandSet::NO_RESULT);
  for (const std::shared_ptr<CPlugInBase>& plugIn : m_listPlugIns) {
    if (!plugIn) return actionCode == kActionSilentUpdate ? silentResult : static_cast<std::uint32_t>(CCommandSet::PLUGIN_NOT_FOUND);
    const std::wstring name = plugIn->GetName();
    QORV_LOG_DEBUG("Plug-in upgrade: processing the %ls plug-in, actionCode = %d\n", name.c_str(),
                   static_cast<int>(actionCode));
    // A silent update without admin rights passes over plug-ins that need them and leaves their
    // results out of the answer.
    if (m_CommandSet.m_bSilentUpdate != 0 && plugIn->m_bNeedsAdminPriv == 1 && m_bAdminPriv == 0) {
      QORV_LOG_DEBUG("Plug-in upgrade: skipping the upgrade of the %ls plugin, admin priv level flag is %d\n",
                     name.c_str(), m_bAdminPriv);
      continue;
    }
    const std::uint32_t c =
        static_cast<std::uint32_t>(plugIn->Upgrade(m_strIncomingVersion, actionCode == kActionSilentUpdate ? 1 : 0));
    if (actionCode == kActionSilentUpdate) {
      silentResult |= c;
      QORV_LOG_DEBUG("Plug-in silent update result for plugin %ls is %x, full result is %x\n", name.c_str(), c,
                     silentResult);
    } else {
      QORV_LOG_DEBUG("Plug-in upgrade result = %d\n", static_cast<int>(c));
      // UPGRADE_SKIPPED is a normal outcome and not an error. Results 0, UPGRADE_SKIPPED, 5 and 7
      // therefore answer 5, and the loop still reaches the later plug-ins.
      if (c != 0 && c != CCommandSet::UPGRADE_SKIPPED) {
        QORV_LOG_ERROR("Plug-in upgrade Error result = %d\n", static_cast<int>(c));
        if (result == CCommandSet::NO_RESULT) result = c;
      }
    }
  }
  return actionCode == kActionSilentUpdate ? silentResult : result;
}

// The variable list is set up anew before each import. Callers that only need the certificates in
// place pass false and leave out the runtime installer.
std::int32_t CPlugInInstallLibApp::ImportCertificates(bool bInstallRedist) {
  QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: import certificates");
  m_TrustVarMgr.InitializeTrustRegVariablesList();
  const int imported = m_TrustVarMgr.ImportCertificatesAndSetTrustVars(0, 0);
  QORV_LOG_DEBUG("CPlugInInstallLibApp::PreparePlugInInstall: ImportCertificatesAndSetTrustVars returned %d", imported);
  std::int32_t result = imported != 0 ? CCommandSet::SUCCESS : CCommandSet::CERTIFICATE_IMPORT_FAILED;
  // The runtime outcome is added as a flag, so one number can report both steps, and a failed
  // import does not keep the runtime from being installed.
  if (bInstallRedist && InstallRedist() != 0) result |= CCommandSet::RUNTIME_STEP_NONZERO_FLAG;
  return result;
}

int CPlugInInstallLibApp::InstallRedist() {
  QORV_LOG_INFO("CPlugInInstallLibApp::InstallRedist()\n");
  QORV_LOG_DEBUG("CPlugInInstallLibApp::InstallRedist: (install Adobe) calling  InstallVisualStudioRunTimeTools\n");
  const int result = COfficePlugIn::InstallVisualStudioRunTimeTools();
  QORV_LOG_DEBUG("CPlugInInstallLibApp::InstallRedist: (install Adobe) calling  InstallVisualStudioRunTimeTools returned %d\n",
                 result);
  return result;
}

// Takes the first installed plug-in, in the order LoadPlugInSet uses, that needs certificates.
// Empty means there is none, which the caller reads as nothing to upgrade.
std::wstring CPlugInInstallLibApp::FindInstalledAddinVersion() {
  QORV_LOG_INFO("CPlugInInstallLibApp::FindInstalledAddinVersion()\n");
  for (const std::shared_ptr<CPlugInBase>& plugIn : m_listPlugIns) {
    if (plugIn && plugIn->NeedsCertificates() != 0 && plugIn->IsInstalled() != 0) return plugIn->m_strInstalledVersion;
  }
  return {};
}

// Answers true only for one particular installed version, compared for equality: an older or a
// newer one gives false.
bool CPlugInInstallLibApp::IsSecondaryAcctUpgradeNeeded() {
  QORV_LOG_INFO("CPlugInInstallLibApp::IsSecondaryAcctUpgradeNeeded()\n");
  QORV_LOG_INFO("IsSecondaryAcctUpgradeNeeded(): /k parameter\n");
  const std::wstring installed = FindInstalledAddinVersion();
  if (installed.empty()) return false;
  // The uninstall entry's version carries a fourth part (2.0.52.0); the reference is written with
  // a two-digit middle part. Both are compared in the form the Office upgrade check uses.
  std::wstring compared = installed;
  std::size_t dots = 0;
  for (std::size_t i = 0; i < installed.size(); ++i) {
    if (installed[i] == L'.' && ++dots == 3) {
      compared = installed.substr(0, i);
      break;
    }
  }
  const std::wstring reference = L"2.00.52";
  QORV_LOG_DEBUG("IsSecondaryAcctUpgradeNeeded:plug-in versions: installed = %ls, incoming = %ls\n", compared.c_str(),
                 reference.c_str());
  // The reference is tried in its normalized form and as written, so an installed "2.00.52"
  // matches too.
  return PlugInTextEqualsNoCase(compared, COfficePlugIn::NormalizeIncomingVersion(reference)) ||
         PlugInTextEqualsNoCase(compared, reference);
}

// The settings are restored only if ProcessPlugIn imported certificates for a plug-in. The list is
// emptied in either case, ready for the next request on this same object.
void CPlugInInstallLibApp::CleanUpTrustedRegVars() {
  QORV_LOG_INFO("CPlugInInstallLibApp::CleanUpTrustedRegVars()\n");
  if (m_bCertificatesImported != 0) m_TrustVarMgr.RestoreUserOfficeEnv();
  m_listPlugIns.clear();
}

// Uses a plug-in object of its own, so the loaded set is not touched. The request answers SUCCESS
// whatever the notification returns.
int CPlugInInstallLibApp::TestNotification() {
  QORV_LOG_INFO("CPlugInInstallLibApp::TestNotification()\n");
  auto plugIn = std::make_unique<CAdobePlugIn>();
  return plugIn->SendNotification(0);
}
