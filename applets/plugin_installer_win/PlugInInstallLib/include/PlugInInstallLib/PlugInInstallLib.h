#pragma once
// The front of the plug-in install library: one parameter text drives one action over the
// plug-in set, and an int32 result comes back as the process exit code. The process-wide
// application object lives from static initialisation to exit; one request per process, on the
// main thread.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "PlugInInstallLib/CPlugIns.h"
#include "PlugInInstallLib/commandset.h"

class CTrustVarMgr;

class CPlugInInstallLibApp {
 public:
  // The process-wide object works with TheTrustVarMgr(); a test may give its own manager.
  CPlugInInstallLibApp();
  explicit CPlugInInstallLibApp(CTrustVarMgr& trustVarMgr);
  CPlugInInstallLibApp(const CPlugInInstallLibApp&) = delete;
  CPlugInInstallLibApp& operator=(const CPlugInInstallLibApp&) = delete;

  // The whole request of InstallPlugIns: the privilege marker, the notifier's life, the result.
  std::int32_t RunInstallPlugIns(const std::wstring& parameters);

  std::int32_t PreparePlugInInstall(const std::wstring& parameters);
  int LoadPlugInSet();
  std::uint32_t ProcessPlugIn(std::uint32_t actionCode, const std::wstring& strGuid, std::uint32_t bProcessAll);
  std::uint32_t UpgradePlugIns(std::uint32_t actionCode);
  std::int32_t ImportCertificates(bool bInstallRedist);
  int InstallRedist();
  bool IsSecondaryAcctUpgradeNeeded();
  std::wstring FindInstalledAddinVersion();
  void CleanUpTrustedRegVars();
  int TestNotification();

  std::int32_t m_nResult = 261;
  std::list<std::shared_ptr<CPlugInBase>> m_listPlugIns;
  CCommandSet m_CommandSet;
  std::int32_t m_bCertificatesImported = 0;
  std::int32_t m_bAdminPriv = 0;
  std::wstring m_strIncomingVersion;

 private:
  std::int32_t InstallByIdentifiers();
  std::int32_t UpgradeRequest();

  CTrustVarMgr& m_TrustVarMgr;
};

// The process-wide application object.
CPlugInInstallLibApp& TheApp();

// The library's entry: the hand-over text ("/" "priv-admin" and the caller's parameters).
// Answers -1 without "/priv" or without a "/" behind it, else the request's result.
std::int32_t InstallPlugIns(const std::wstring& parameters);

// The key under HKEY_CURRENT_USER whose values, named after identifiers, skip an installation.
inline constexpr const wchar_t* FORCE_INSTALL_RESULT_KEY =
    L"SOFTWARE\\Quorvex\\VazuDuderUzaz\\PluginInstaller\\ForceInstallResult";
