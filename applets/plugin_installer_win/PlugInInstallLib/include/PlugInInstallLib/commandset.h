#pragma once
// The parameter text of one request: the one switch it carries and, for the install switches, the
// 16-character plug-in identifiers behind it. Owned by the application object; main thread only.

#include <cstdint>
#include <string>
#include <vector>

class CCommandSet {
 public:
  // Result codes of every operation of the plug-in library and of the request as a whole.
  enum RESULT_CODES : std::int32_t {
    SUCCESS = 0,
    INVALID_COMMANDS = 2,
    COPY_FAILED = 8,
    REMOVE_FOLDER_FAILED = 11,
    COPY_TARGET_MISSING = 14,
    NOTIFICATION_SENT = 16,
    RUNTIME_ALREADY_INSTALLED = 19,
    RUNTIME_INSTALL_FAILED = 20,
    CACHE_CLEANUP_FAILED = 22,
    VSTO_INSTALL_FAILED = 23,
    VSTO_UNINSTALL_FAILED = 24,
    CERTIFICATE_IMPORT_FAILED = 25,
    UPGRADE_NEEDED = 27,
    UPGRADE_NOT_NEEDED = 28,
    ERROR_READING_VERSION_REFERENCE = 29,
    PLUGIN_FILE_COPY_FAILED = 30,
    NO_RESULT = 261,
    PLUGIN_NOT_FOUND = 263,
    UPGRADE_SKIPPED = 271,
    // Or-ed into an install by identifiers unless its "/ic" import step (certificate import and
    // VSTO runtime install) answered 0: every plain "/i" carries it, and so does an "/ic" whose
    // certificates were imported but whose runtime step answered 19 (present already).
    CERTIFICATES_NOT_IMPORTED_FLAG = 0x2000,
    // Or-ed into ImportCertificates(true) when the VSTO runtime step answered anything but 0.
    RUNTIME_STEP_NONZERO_FLAG = 0x4000,
  };

  // Stores the text, replacing what was there.
  void SetCommandLine(const std::wstring& text);
  // Finds the first switch in table order (a case-sensitive substring search): 0 found (for "/ic"
  // and "/i" with at least one identifier), 1 no switch, 3 "/ic" or "/i" without an identifier.
  int ProcessCommandSet();
  // Appends every white-space separated token of exactly 16 characters; answers how many.
  int ExtractGuids(const std::wstring& text);
  // Restarts the reading of the identifiers; empty once past the last one.
  std::wstring GetFirstGuid();
  std::wstring GetNextGuid();

  std::wstring m_strCommandLine;
  std::int32_t m_bInstall = 0;                  // "/i"
  std::int32_t m_bUnInstallAll = 0;             // "/au"
  std::int32_t m_bUpgrade = 0;                  // "/p"
  std::int32_t m_bTestNotification = 0;         // "/test1"
  std::int32_t m_bRestoreTrustedVars = 0;       // "/r"
  std::int32_t m_bCheckForAddins = 0;           // "/q"
  std::int32_t m_bUpgradeOtherAccts = 0;        // "/k"
  std::int32_t m_bImportCerts = 0;              // "/c"
  std::int32_t m_bImportCertsInstallAdobe = 0;  // "/ic"
  std::int32_t m_bQueryUpgradeNeeded = 0;       // "/qnu"
  std::int32_t m_bSilentUpdate = 0;             // "/su"
  std::vector<std::wstring> m_vecGuids;
  std::int32_t m_nGuidIndex = 0;
};
