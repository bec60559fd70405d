#pragma once
// The publisher certificate import (once per machine, marked in the registry) and the .NET
// trust-prompting levels of the five zones, saved into the user's registry and restored at the
// end of a request or on "/r". One process-wide instance (TheTrustVarMgr()); main thread only.

#include <list>
#include <memory>
#include <string>

class CTrustVariable {
 public:
  CTrustVariable(std::wstring name, std::wstring value) : m_strName(std::move(name)), m_strValue(std::move(value)) {}
  std::wstring m_strName;   // the zone, also the registry value name
  std::wstring m_strValue;  // the replacement value
  int m_bPrevVal = 0;       // the zone had a non-empty value before the save
};

enum REG_VAR_OPS {
  REG_VAR_OPS_SAVE_AND_REPLACE = 1,
  REG_VAR_OPS_RESTORE = 2,
  REG_VAR_OPS_RESTORE_REGISTRY_VARIABLES_DIRECT = 3,
};

class CTrustVarMgr {
 public:
  CTrustVarMgr();
  ~CTrustVarMgr();
  CTrustVarMgr(const CTrustVarMgr&) = delete;
  CTrustVarMgr& operator=(const CTrustVarMgr&) = delete;

  int Initialize();
  void InitializeTrustRegVariablesList();
  void CleanTrustRegVariablesList();
  // 1 on success, 0 when a certificate tool run failed or was refused.
  int ImportCertificatesAndSetTrustVars(int bSkipImport, int bSkipTrustVars);
  int WriteTrustRegVariables();
  int ProcessRegVariableList(int operation);
  int RestoreUserOfficeEnv();
  int RestoreRegistryVariablesDirect();

  std::list<std::shared_ptr<CTrustVariable>> m_listTrustRegVariables;
  int m_bListInitialized = 0;
  int m_bInitialized = 0;
  int m_bTrustVarsWritten = 0;
  std::wstring m_strCertMgrPath;
};

// The process-wide manager.
CTrustVarMgr& TheTrustVarMgr();

// Registry places of the manager.
inline constexpr const wchar_t* TRUST_PROMPTING_LEVEL_KEY =
    L"SOFTWARE\\Microsoft\\.NETFramework\\Security\\TrustManager\\PromptingLevel";
inline constexpr const wchar_t* TRUST_SAVED_COPIES_KEY = L"Software\\Quorvex\\VazuDuderUzaz\\TrustManager";
inline constexpr const wchar_t* TRUST_MARKER_KEY = L"Software\\Quorvex";
inline constexpr const wchar_t* TRUST_CURRENT_MARKER = L"QorvAmbitCertificatesImported12";
