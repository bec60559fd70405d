#pragma once
// The six plug-ins of the fixed set. The request road makes one object of each class per request,
// holds them through shared references and drops them together at its end; everything runs on
// the utility's main thread. Operations answer CCommandSet::RESULT_CODES (0 is success).

#include <windows.h>

#include <cstdint>
#include <string>

class CPlugInBase {
 public:
  CPlugInBase();
  virtual ~CPlugInBase();
  CPlugInBase(const CPlugInBase&) = delete;
  CPlugInBase& operator=(const CPlugInBase&) = delete;

  virtual int Install(int bUpgrade) = 0;
  virtual int UnInstall() = 0;
  virtual int IsThisYou(const std::wstring& strGuid) = 0;
  // Checks, removes, waits 400 ms and reinstalls: 0, m_nPlugInBit (silent), 271 or a failure code.
  virtual int Upgrade(const std::wstring& strIncomingVersion, int bSilentUpdate);
  virtual int IsInstalled() = 0;
  virtual int NeedsCertificates() = 0;
  virtual int IsUpgradeNeeded(const std::wstring& strIncomingVersion) = 0;
  virtual std::wstring GetName() = 0;
  // Key path of the add-in's uninstall entry relative to its hive, or empty.
  virtual std::wstring ScanForInstalledAddIn();
  virtual std::wstring GetOfficeGuid();

  // The first subkey whose "DisplayName" equals m_strAddInName; fills m_strInstalledVersion.
  std::wstring QueryKey(HKEY key);
  // Copies the content of `source` (a payload folder followed by "\*") into the folder of `kind`
  // (0 CEP extensions, 1 Lightroom Classic, 2 Lightroom Classic CC); `destination` must exist
  // afterwards. 0, 2 unknown kind, 8 copy failed, 14 destination missing after the copy.
  int CopyDirectory(const std::wstring& source, const std::wstring& destination, int kind);
  // 1 when the path (a trailing "\*" dropped) is an existing folder.
  int IsValidDirectoryPath(const std::wstring& path);
  // Answers 16 and sends nothing.
  int SendNotification(int unused);

  // Interactive user lookup.
  std::wstring GetCurrentUserSid();
  std::wstring GetUserSidDirectly(const std::wstring& userName);
  int IsRunningAsService();
  HANDLE FindProcessByName(const std::wstring& exeName);
  std::wstring GetProcessImagePath(HANDLE process);

  std::wstring m_strGuid;
  std::wstring m_strDataFolder;
  std::wstring m_strAddInName;
  std::wstring m_strInstalledVersion;
  std::wstring m_strUserSid;
  std::int32_t m_nPlugInBit = 0;
  std::int32_t m_bNeedsAdminPriv = 0;
};

class COfficePlugIn : public CPlugInBase {
 public:
  COfficePlugIn();

  int Install(int bUpgrade) override;
  int NeedsCertificates() override { return 1; }
  int IsUpgradeNeeded(const std::wstring& strIncomingVersion) override;
  std::wstring GetName() override { return m_strAddInName; }
  // Empties the ClickOnce cache and, on removal, the add-in's load-time value: 0 or 22.
  virtual int CleanUp(int bInstallation, int operation);

  // Starts the VSTO installer: in this session, or as the console user when running as a service.
  DWORD RunVstoInstaller(const std::wstring& parameters);

  // The VSTO runtime (file PDRL_Utility): 1 when present in at least 10.0.60910.
  static int AreVisualStudioRunTimeToolsInstalled();
  // 19 when present, else the redistributable's result (0 or 20).
  static int InstallVisualStudioRunTimeTools();
  static int InvokeRunTimeToolsInstaller();

  // The incoming version as the upgrade check compares it: a leading zero of the middle part dropped.
  static std::wstring NormalizeIncomingVersion(const std::wstring& incoming);

  std::wstring m_strAppName;
  std::wstring m_strVstoInstallerPath;

 protected:
  // The end of a removal: 24 when the VSTO installer did not answer 0, else 0; the cache clean-up
  // runs either way.
  int FinishUnInstall(DWORD launched);
};

class CExcelPlugIn : public COfficePlugIn {
 public:
  CExcelPlugIn();
  int UnInstall() override;
  int IsThisYou(const std::wstring& strGuid) override;
  int IsInstalled() override;
  std::wstring GetOfficeGuid() override { return m_strGuid; }
};

class CPowerPointPlugIn : public COfficePlugIn {
 public:
  CPowerPointPlugIn();
  int UnInstall() override;
  int IsThisYou(const std::wstring& strGuid) override;
  int IsInstalled() override;
  std::wstring GetOfficeGuid() override { return m_strGuid; }
};

class CWordPlugIn : public COfficePlugIn {
 public:
  CWordPlugIn();
  int UnInstall() override;
  int IsThisYou(const std::wstring& strGuid) override;
  int IsInstalled() override;
  std::wstring GetOfficeGuid() override;
};

// The VSTO runtime as a member of the set: installs the runtime, never removes or upgrades it.
class CVstoInstaller : public CPlugInBase {
 public:
  CVstoInstaller();
  int Install(int bUpgrade) override;
  int UnInstall() override { return 0; }
  int IsThisYou(const std::wstring& strGuid) override;
  int IsInstalled() override;
  int NeedsCertificates() override { return 1; }
  int IsUpgradeNeeded(const std::wstring&) override { return 28; }
  std::wstring GetName() override { return L"VSTO"; }
};

// The Adobe CEP extension with its Illustrator plug-in file.
class CAdobePlugIn : public CPlugInBase {
 public:
  CAdobePlugIn();
  int Install(int bUpgrade) override;
  int UnInstall() override;
  int IsThisYou(const std::wstring& strGuid) override;
  int IsInstalled() override;
  int NeedsCertificates() override { return 0; }
  int IsUpgradeNeeded(const std::wstring& strIncomingVersion) override;
  std::wstring GetName() override { return L"Adobe"; }

  // The Illustrator step of Install: 0 or 30.
  int CustomProcessingForAdobeApps();
  // Copies the .aip file for one Illustrator version: 0 or 30.
  int ProcessAIPFiles(unsigned int uintVersion);

  std::wstring m_strAltGuid1;
  std::wstring m_strAltGuid2;  // the Illustrator identifier
  std::wstring m_strAltGuid3;
  std::wstring m_strAltGuid4;
  std::wstring m_strRequestedGuid;
  std::int32_t m_bPreviousIllustrator_2020 = 0;
  std::int32_t m_bPreviousIllustrator_2021 = 0;
  std::int32_t m_bPreviousIllustrator_2022 = 0;
  std::int32_t m_bPreviousIllustrator_2023 = 0;

 private:
  void RemoveIllustratorFiles();
};

// The Lightroom Classic module, copied into the Modules folders of Classic and Classic CC.
class CLightRoomPlugIn : public CPlugInBase {
 public:
  CLightRoomPlugIn();
  int Install(int bUpgrade) override;
  int UnInstall() override;
  int IsThisYou(const std::wstring& strGuid) override;
  int IsInstalled() override;
  int NeedsCertificates() override { return 0; }
  int IsUpgradeNeeded(const std::wstring& strIncomingVersion) override;
  std::wstring GetName() override { return L"LightRoom"; }
  // 1 when that variant's module folder exists (1 Classic, any other value Classic CC).
  virtual int IsInstalledLightroomPlugin(int variant);
  virtual int IsUpgradeNeededSub(const std::wstring& strIncomingVersion, const std::wstring& modulePath);
  // Copies the module for one variant: 0, or 30 when the copy failed.
  int CustomProcessingForAdobeApps(int variant);

  std::wstring m_strRequestedGuid;
};

// Case-insensitive equality of two identifiers or versions (same length, characters equal after
// upper-casing).
bool PlugInTextEqualsNoCase(const std::wstring& a, const std::wstring& b);

// Deletes a folder with its whole content through the shell, silently and outright (no recycle
// bin). Answers the shell's result: 0 on success.
int ShellDeleteFolder(const std::wstring& folder);
