// A new temporary folder that only its owner and the system may change.
#include "qorv_util/secured_temp_folder.h"

#include <aclapi.h>
#include <windows.h>

#include <stdexcept>
#include <system_error>

#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "crash_reporting/report.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/windows_filesystem_utils.h"
#include "utils/log.h"

namespace qorv::util::platform::win_security {

namespace fs = qorv::filesystem;

namespace {
constexpr int kTries = 10;
constexpr qorv::crash_reporting::level_t kError = 2;
}  // namespace

bool secure_directory(const std::wstring& folder) {
  try {
    const access_entries entries = temp_dir_access_entries();
    const owned_acl acl = make_acl(entries);
    std::wstring name(folder);
    if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              static_cast<PACL>(acl.get()), nullptr) != ERROR_SUCCESS)
      throw std::runtime_error("SetNamedSecurityInfo error");
    return true;
  } catch (const std::runtime_error& e) {
    const DWORD error = GetLastError();
    qorv::crash_reporting::simple_event(kError, "installer", "Error while securing directory - %s: %d\n", e.what(),
                                        static_cast<int>(error));
    return false;
  }
}

std::optional<std::wstring> CreateRandomSecuredTempDir() {
  fs::path dir;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path();
    const std::string name = fs::unique_path("%%%%-%%%%-%%%%-%%%%-%%%%").string();
    dir = temp / fs::path(name);
    // Taken as the file layer takes every private folder: the temporary folder opened without
    // following anything and the new folder renamed onto its name in one step, anything that
    // stood at the name moved aside unread. A folder found there, even a private one, was not
    // made here and is not handed out.
    bool made = false;
    std::string aside;
    const fs::folder_handle folder = fs::take_private_folder(dir, ".untrusted-", made, aside, ec);
    if (!folder || !made) {
      QORV_LOG_ERROR("Couldn't create directory %s due to error %d : %s (Will retry) ", dir.string().c_str(),
                     ec.value(), ec.message().c_str());
      continue;
    }
    // Only a folder that is empty and secured is handed out.
    if (folder.names(ec).empty() && !ec && secure_directory(dir.wstring()))
      return dir.wstring();
    QORV_LOG_ERROR("Desired temp directory: %s cannot be secured (Will retry) ", dir.string().c_str());
    fs::remove_empty_directory_no_follow(dir, ec);
  }
  qorv::crash_reporting::simple_event(kError, "Installer", "Failed to create a secured temp dir %s after %d retries",
                                      dir.string().c_str(), kTries);
  return std::nullopt;
}

}  // namespace qorv::util::platform::win_security
