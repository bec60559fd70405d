// The publisher certificate import and the .NET trust levels of the zones, saved and restored.
#include "PlugInInstallLib/CTrustVarMgr.h"

#include <windows.h>
#include <winreg.h>

#include <cstdint>

#include "PlugInInstallLib/CPlugIns.h"
#include "PlugInInstallLib/PDRL_Utility.h"
#include "utils/log.h"

namespace {

// Imports the publisher certificate into two machine stores and looks after the .NET trust
// prompting levels of five zones. The levels live under HKEY_LOCAL_MACHINE, with saved copies
// under HKEY_CURRENT_USER, and ProcessRegVariableList does both the saving and the restoring.
// Initialize has to create the keys and InitializeTrustRegVariablesList has to fill the zone list
// before that method can do useful work. A registry marker, written once both imports have
// succeeded, keeps later runs from repeating them.
constexpr const wchar_t* kZones[] = {L"MyComputer", L"LocalIntranet", L"Internet", L"TrustedSites", L"UntrustedSites"};

// Does nothing once ok is false, so the first failure ends a chain of calls that share the flag. A
// key that already exists is opened and keeps its contents.
void CreateKeyOnce(HKEY root, const wchar_t* path, bool& ok) {
  if (!ok) return;
  HKEY key = nullptr;
  ok = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, 0, nullptr, &key, nullptr) == ERROR_SUCCESS;
  if (key != nullptr) RegCloseKey(key);
}

}  // namespace

// Created at the first call and shared from then on, so the flags for saved levels and the zone
// list hold for the whole process.
CTrustVarMgr& TheTrustVarMgr() {
  static CTrustVarMgr manager;
  return manager;
}

CTrustVarMgr::CTrustVarMgr()
    : m_strCertMgrPath(FormatString(L"%s\\Plugins\\64\\certmgr.exe", PLUGIN_DATA_FOLDER)) {}

CTrustVarMgr::~CTrustVarMgr() { CleanTrustRegVariablesList(); }

// Runs once per manager. The result is 1 in each case and does not tell whether the keys could be
// created.
int CTrustVarMgr::Initialize() {
  QORV_LOG_INFO("CTrustVarMgr::Initialize()\n");
  if (m_bInitialized != 0) return 1;
  bool ok = true;
  CreateKeyOnce(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\.NETFramework\\Security", ok);
  CreateKeyOnce(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager", ok);
  CreateKeyOnce(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, ok);
  // The registry writer opens keys and never creates them: the saved copies need their key first.
  bool userOk = true;
  // Has its own flag, so a refusal under HKEY_LOCAL_MACHINE does not keep the user's key from
  // being created.
  CreateKeyOnce(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, userOk);
  m_bInitialized = 1;
  return 1;
}

void CTrustVarMgr::InitializeTrustRegVariablesList() {
  QORV_LOG_INFO("CTrustVarMgr::InitializeTrustRegVariablesList()\n");
  // Without this test a second call would add the five zones again and each would be processed
  // twice.
  if (m_bListInitialized != 0) return;
  for (const wchar_t* zone : kZones) m_listTrustRegVariables.push_back(std::make_shared<CTrustVariable>(zone, L"Disabled"));
  m_bListInitialized = 1;
}

// Clearing the flag lets the list be filled again. The m_bPrevVal marks go with the old entries,
// so a RESTORE that depends on them has to come first.
void CTrustVarMgr::CleanTrustRegVariablesList() {
  QORV_LOG_INFO("CTrustVarMgr::CleanTrustRegVariablesList()\n");
  m_listTrustRegVariables.clear();
  m_bListInitialized = 0;
}

// Applies one operation to the zones in list order. The result is 1 as soon as one entry has been
// visited, even for an unknown operation, and 0 for an empty list; it does not say whether
// registry calls succeeded.
int CTrustVarMgr::ProcessRegVariableList(int operation) {
  QORV_LOG_INFO("CTrustVarMgr::ProcessRegVariableList()\n");
  QORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: m_listTrustRegVariables count = %d, operation = %d\n",
                 static_cast<int>(m_listTrustRegVariables.size()), operation);
  int result = 0;
  for (const std::shared_ptr<CTrustVariable>& entry : m_listTrustRegVariables) {
    const std::shared_ptr<CTrustVariable> variable = entry;
    QORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: pTrustVariable = %x\n",
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(variable.get())));
    if (!variable) continue;
    const std::wstring& zone = variable->m_strName;
    switch (operation) {
      case REG_VAR_OPS_SAVE_AND_REPLACE: {
        // An empty level is treated like a missing one: no copy is made and the zone is marked as
        // having had no value.
        const std::wstring value = ReadRegistryString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, zone);
        if (!value.empty()) {
          QORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_SAVE_AND_REPLACE: prev var %ls = %ls\n",
                         zone.c_str(), value.c_str());
          WriteRegistryString(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, zone, value);
          // This mark lives in memory and steers REG_VAR_OPS_RESTORE: 1 means write the copy back,
          // 0 means delete the machine-wide value.
          variable->m_bPrevVal = 1;
        } else {
          QORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_SAVE_AND_REPLACE: no previous values\n");
          variable->m_bPrevVal = 0;
        }
        break;
      }
      case REG_VAR_OPS_RESTORE: {
        QORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: prev val flag = %d\n",
                       variable->m_bPrevVal);
        if (variable->m_bPrevVal != 0) {
          QORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: PRETEST: prev val true\n");
          const std::wstring saved = ReadRegistryString(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, zone);
          // An unreadable copy must not blank the machine-wide setting.
          if (!saved.empty()) WriteRegistryString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, zone, saved);
          // The copy is used up by the restore. A later one finds nothing saved and leaves the
          // machine-wide value alone.
          DeleteRegistryValue(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, zone, 0);
        } else {
          QORV_LOG_DEBUG(
              "CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: PRETEST: prev val FALSE, variable %ls\n",
              zone.c_str());
          // The zone had no level when the others were saved, so taking the value out brings back
          // that state.
          const int deleted = DeleteRegistryValue(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, zone, 0);
          QORV_LOG_DEBUG("CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE: PRETEST: DeleteRegistryValue "
                         "returned %d\n",
                         deleted);
        }
        break;
      }
      case REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT: {
        // Goes by the saved copy and not by m_bPrevVal, so it also works in a process that did not
        // do the saving. The zone list must still be filled.
        const std::wstring saved = ReadRegistryString(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, zone);
        QORV_LOG_DEBUG(
            "CTrustVarMgr::ProcessRegVariableList: REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT: restoring var %ls = "
            "%ls\n",
            zone.c_str(), saved.c_str());
        // A zone without a saved copy keeps its machine-wide value.
        if (!saved.empty()) {
          WriteRegistryString(HKEY_LOCAL_MACHINE, TRUST_PROMPTING_LEVEL_KEY, zone, saved);
          DeleteRegistryValue(HKEY_CURRENT_USER, TRUST_SAVED_COPIES_KEY, zone, 0);
        }
        break;
      }
      default:
        break;
    }
    result = 1;
  }
  return result;
}

// Saves once per manager. A second pass would overwrite the saved copies with whatever the
// machine-wide key holds by then.
int CTrustVarMgr::WriteTrustRegVariables() {
  QORV_LOG_INFO("CTrustVarMgr::WriteTrustRegVariables()\n");
  if (m_bTrustVarsWritten == 0) {
    ProcessRegVariableList(REG_VAR_OPS_SAVE_AND_REPLACE);
    m_bTrustVarsWritten = 1;
  }
  return 1;
}

// Passes on 0 when the zone list is empty, which means that nothing was restored.
int CTrustVarMgr::RestoreUserOfficeEnv() {
  QORV_LOG_INFO("CTrustVarMgr::RestoreUserOfficeEnv()\n");
  QORV_LOG_DEBUG("CTrustVarMgr::RestoreUserOfficeEnv: calling ProcessRegVariableList\n");
  const int result = ProcessRegVariableList(REG_VAR_OPS_RESTORE);
  QORV_LOG_DEBUG("CTrustVarMgr::RestoreUserOfficeEnv: ProcessRegVariableList returned %d\n", result);
  return result;
}

// Returns 1 even when the list is empty, unlike RestoreUserOfficeEnv.
int CTrustVarMgr::RestoreRegistryVariablesDirect() {
  ProcessRegVariableList(REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT);
  return 1;
}

// The two skip flags are independent, and the trust levels are saved before the import starts. The
// result is 1 when both imports succeed or none is due, and 0 when the certificate is refused or a
// launch fails.
int CTrustVarMgr::ImportCertificatesAndSetTrustVars(int bSkipImport, int bSkipTrustVars) {
  QORV_LOG_INFO("CTrustVarMgr::ImportCertificatesAndSetTrustVars: bSkipImport, bSkipTrustVars = %d, %d\n", bSkipImport,
                bSkipTrustVars);
  if (bSkipTrustVars == 0) WriteTrustRegVariables();

  // Markers of earlier import generations never stop the import; they are tidied away.
  for (int generation = 1; generation <= 11; ++generation) {
    // The first generation has no number in its name: 1 gives QorvAmbitCertificatesImported, 7
    // gives QorvAmbitCertificatesImported7.
    const std::wstring name = generation == 1 ? std::wstring(L"QorvAmbitCertificatesImported")
                                              : FormatString(L"QorvAmbitCertificatesImported%d", generation);
    if (!ReadRegistryString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, name).empty())
      DeleteRegistryValue(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, name, 0);
  }

  int result = 1;
  const std::wstring marker = ReadRegistryString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER);
  // A marker that is missing or says something other than True leads to an import; upper and lower
  // case count the same.
  if (!PlugInTextEqualsNoCase(marker, L"True") && bSkipImport == 0) {
    QORV_LOG_DEBUG("CTrustVarMgr::ImportCertificatesAndSetTrustVars: strExe2 = %ls\n", m_strCertMgrPath.c_str());
    const std::wstring certificate =
        FormatString(L"%s\\Plugins\\%s", PLUGIN_DATA_FOLDER, PLUGIN_PUBLISHER_CERTIFICATE);
    // Checked before certmgr runs, because a certificate in the machine's root store is believed
    // by the whole machine and not just by this program.
    if (!IsPayloadFileTrusted(certificate)) {
      QORV_LOG_ERROR("CTrustVarMgr::ImportCertificatesAndSetTrustVars: refusing to import %ls\n", certificate.c_str());
      result = 0;
    } else {
      // The root store comes first. If this launch fails the second is not tried, and without the
      // marker the next call starts again from here.
      const DWORD root = LaunchProgramAndWait(
          m_strCertMgrPath,
          FormatString(L"-add %s\\Plugins\\%s -s -r localMachine root", PLUGIN_DATA_FOLDER, PLUGIN_PUBLISHER_CERTIFICATE),
          1);
      QORV_LOG_DEBUG("CTrustVarMgr::ImportCertificatesAndSetTrustVars: root: Launch returned %x\n", root);
      if (root != 0) {
        result = 0;
      } else {
        const DWORD publisher = LaunchProgramAndWait(
            m_strCertMgrPath,
            FormatString(L"-add %s\\Plugins\\%s -s -r localMachine trustedpublisher", PLUGIN_DATA_FOLDER,
                         PLUGIN_PUBLISHER_CERTIFICATE),
            1);
        QORV_LOG_DEBUG("CTrustVarMgr::ImportCertificatesAndSetTrustVars: trustedpublisher: Launch returned %x\n",
                       publisher);
        if (publisher != 0) {
          result = 0;
        } else {
          // Written after both launches returned 0, so a half-finished import is repeated in full.
          WriteRegistryString(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER, L"True");
        }
      }
    }
  }
  QORV_LOG_INFO("CTrustVarMgr::ImportCertificatesAndSetTrustVars: returning %d\n", result);
  return result;
}
