#pragma once
// The packaged applications of the current user: each package's applications from its
// "appxmanifest.xml", paired with the package's application list entries, are added to an
// application list, and their display names and logos kept in a process-wide table that the
// installed-applications look-ups read. The router's threads may discover and look up at once: the
// table is read and written under its lock.

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "filesystem/path.h"

// The package catalogue is the stand-in's own (winapi/packages.h); only this library's sources
// read a package's fields.
namespace qorv::winapi::packages {
struct Package;
}  // namespace qorv::winapi::packages

namespace qorv::util::application::uwp {

struct executable_info {
  std::string display_name;
  std::string image_path;       // the logo file; empty when there is none
  std::string executable_path;
};

// Executable path (UTF-8, ASCII letters lower-cased) -> display name and logo (executable_path
// left empty). Grows with each discovery run; never cleared. Touch it only under
// uwp_executables_mutex() (shared for reading).
extern std::map<std::string, executable_info> uwp_executables;
std::shared_mutex& uwp_executables_mutex();
// The entry of an executable path, read under the lock; nothing when the table has none.
std::optional<executable_info> find_uwp_executable(const std::string& key);

namespace application_path {

using package = qorv::winapi::packages::Package;

// Adds the packaged applications of the current user to `applications`. A runtime error ends the
// scan (logged); packages handled before it keep their entries.
void add_uwp_apps(std::set<std::string>& applications);
// Adds the package's applications: paired with its application list entries by position when the
// counts agree, else by the first unused manifest application whose display name contains the
// entry's name; when an entry finds none, nothing of the package is added.
void match_uwp_executables_with_display_names(std::set<std::string>& applications, const package& pkg);
std::vector<std::string> get_app_list_display_names(const package& pkg);
std::vector<executable_info> get_package_executables(const package& pkg);
// `folder` ends in "\". Applications whose executable is missing are left out.
std::vector<executable_info> get_executables_info_from_uwp_manifest(const std::wstring& folder, const package& pkg);
// The logo file through the package's resources, else the largest scaled variant of the file.
qorv::filesystem::path get_package_image_from_indirect_string(const std::string& folder, const std::string& logo,
                                                              const package& pkg);
// The existing file "<stem>.scale-N<ext>" beside `image` with the largest N, else `image` itself
// when it exists, else an empty path.
qorv::filesystem::path find_scaled_image(const qorv::filesystem::path& image);

}  // namespace application_path
}  // namespace qorv::util::application::uwp
