// The functions an installer host loads by name from the installer library.
#include "installer_exports/installer_exports.h"

#include <exception>
#include <optional>
#include <string>

#include "installer/installer_logging.h"
#include "installer/updater_launch.h"
#include "pipl/region_service.h"
#include "qorv_util/paths.h"
#include "qorv_util/secured_temp_folder.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace {

BSTR empty_bstr() { return SysAllocString(L""); }

// Copies by count, not up to a terminator, so a NUL inside the text is kept and an empty string
// gives a BSTR of length 0.
BSTR to_bstr(const std::wstring& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

BSTR to_bstr(const std::string& utf8) { return to_bstr(utils::string::to_wstring(utf8)); }

// A C++ exception must not reach the host: it would end the host process. Every export runs its
// work through here and answers `failed` after logging what went wrong.
template <class Result, class Work>
Result guarded(const char* name, Result failed, Work&& work) noexcept {
  // Result is spelled out by the callers, so the type of `failed` and of what the work returns is
  // the export's own, whatever the lambda yields.
  try {
    return work();
  } catch (const std::exception& error) {
    QORV_LOG_ERROR("%s failed: %s\n", name, error.what());
  } catch (...) {
    QORV_LOG_ERROR("%s failed with an unknown error\n", name);
  }
  return failed;
}

}  // namespace

extern "C" {

BSTR get_geographic_location() {
  // The failure value is null rather than empty_bstr() because arguments are evaluated before the
  // work runs: a BSTR made here would leak on each success.
  BSTR result = guarded<BSTR>("get_geographic_location", nullptr, [] {
    // Flags come first, since the region can be decided by one.
    qorv::installer::ensure_feature_flags();
    return to_bstr(qorv::pipl::make_region_service()->GetRegion());
  });
  // Null means that the work threw or the BSTR could not be allocated; both become the empty text.
  return result != nullptr ? result : empty_bstr();
}

BSTR get_uninstall_temp_folder() {
  BSTR result = guarded<BSTR>("get_uninstall_temp_folder", nullptr, [] {
    const auto folder = qorv::util::platform::win_security::CreateRandomSecuredTempDir();
    // A folder that could not be made without an exception is answered here, so guarded logs
    // nothing for it.
    return folder ? to_bstr(*folder) : empty_bstr();
  });
  return result != nullptr ? result : empty_bstr();
}

BSTR initialize_installer_logger(const WCHAR* folder) {
  BSTR result = guarded<BSTR>("initialize_installer_logger", nullptr, [folder] {
    const std::string text = folder != nullptr ? utils::string::to_utf8(folder) : std::string();
    return to_bstr(qorv::installer::setup_installer_logging(text));
  });
  return result != nullptr ? result : empty_bstr();
}

std::int32_t launch_updater_install() {
  return guarded<std::int32_t>("launch_updater_install", 0, [] {
    qorv::installer::ensure_feature_flags();
    // A false result and a caught exception both reach the host as 0.
    return qorv::installer::launch_updater_install_with_argument(std::nullopt, false) ? 1 : 0;
  });
}

std::int32_t launch_updater_install_with_argument(const char* argument) {
  return guarded<std::int32_t>("launch_updater_install_with_argument", 0, [argument] {
    qorv::installer::ensure_feature_flags();
    std::optional<std::string> text;
    // Null leaves the optional unset, while "" sets it to an empty string, so the launcher can
    // tell the two apart.
    if (argument != nullptr) text = argument;
    // The qualified name picks the two-parameter function in qorv::installer, not this export
    // again.
    return qorv::installer::launch_updater_install_with_argument(text, false) ? 1 : 0;
  });
}

std::int32_t prepare_updater_folder() {
  return guarded<std::int32_t>("prepare_updater_folder", 0, [] {
    // The folder look-up runs inside the guarded work too, so an exception from it also ends as 0.
    return qorv::installer::fix_folder_permissions(qorv::paths::get_program_data_folder(), true) ? 1 : 0;
  });
}

}  // extern "C"
