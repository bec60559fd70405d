#pragma once
// The package manager of packaged applications, as far as the code base asks it: the packages of
// a user with their names, installation folders and application list entries, and indirect
// resource strings (SHLoadIndirectString, declared in shlwapi.h).
//
// The stand-in's catalogue is the machine root's "packages.json":
//   {"packages": [{"name": "Contoso.Mail", "full_name": "Contoso.Mail_1.0.0.0_x64__8wekyb3d8bbwe",
//                  "installed_location": "C:\\Program Files\\WindowsApps\\Contoso.Mail_...",
//                  "app_list_entries": [{"display_name": "Mail"}],
//                  "users": ["S-1-5-21-1-2-3-1001"]}],          (absent: every user)
//    "indirect_strings": {"@{Contoso.Mail_...?ms-resource://Contoso.Mail/Files/Assets/Logo.png}":
//                         "C:\\Program Files\\WindowsApps\\...\\Assets\\Logo.scale-200.png"}}
// No catalogue: no packages and no indirect strings.

#include <stdexcept>
#include <string>
#include <vector>

#include "winapi/base.h"

namespace qorv::winapi::packages {

// A failed runtime call, with its HRESULT, as the platform's runtime raises it.
class runtime_error : public std::runtime_error {
 public:
  runtime_error(HRESULT code, const std::string& what) : std::runtime_error(what), code_(code) {}
  HRESULT code() const noexcept { return code_; }

 private:
  HRESULT code_;
};

struct AppListEntry {
  std::wstring display_name;
};

struct Package {
  std::wstring name;                // PackageId.Name
  std::wstring full_name;           // PackageId.FullName
  std::wstring installed_location;  // InstalledLocation's Path, without a trailing "\"
  std::vector<AppListEntry> app_list_entries;
};

// The packages of the user with the SID (empty: the user this process runs as), in catalogue
// order. Throws runtime_error for a catalogue that cannot be read, or for this process's user when
// the machine lacks it or its description cannot be read.
std::vector<Package> find_packages_for_user(const std::wstring& user_sid);

}  // namespace qorv::winapi::packages
