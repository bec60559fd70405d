// The packaged applications of the current user.
#include "qorv_util/uwp_application_path_win.h"

#include <shlwapi.h>

#include <cctype>
#include <future>
#include <pugixml.hpp>

#include "filesystem/directory_iterator.h"
#include "filesystem/native_path.h"
#include "filesystem/operations.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"
#include "winapi/packages.h"

namespace qorv::util::application::uwp {

// Maps the executables of installed packages to the display name and image shown for them. A scan
// walks the user's packages, reads each manifest for executables and logos, pairs them with the
// app list's display names and stores the result here under the lower-cased executable path.
// Lookups share the mutex, and the scan takes it exclusively for one entry at a time, so a reader
// may see a partly filled map. Entries are added or overwritten, not removed.
std::map<std::string, executable_info> uwp_executables;

std::shared_mutex& uwp_executables_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// The key must be lower-cased the way ascii_lower does it, or the lookup misses. The result is a
// copy, so it stays valid after the lock is released.
std::optional<executable_info> find_uwp_executable(const std::string& key) {
  std::shared_lock lock(uwp_executables_mutex());
  const auto hit = uwp_executables.find(key);
  if (hit == uwp_executables.end()) return std::nullopt;
  return hit->second;
}

namespace application_path {
namespace {

namespace qfs = qorv::filesystem;

// Only A to Z change; the bytes of other UTF-8 characters pass through untouched, whatever the
// locale.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool iequals_ascii(const std::wstring& a, const std::wstring& b) {
  return ascii_lower(platform::to_utf8(a)) == ascii_lower(platform::to_utf8(b));
}

// The N of "<stem>.scale-N" (plain decimal digits only), else -1.
long scale_of(const std::wstring& file_stem, const std::wstring& logo_stem) {
  // For logo stem "Logo" the prefix is "Logo.scale-", so "Logo.scale-200" gives 200, while
  // "Logo.scale-200_black" gives -1 because of the trailing text.
  const std::wstring prefix = logo_stem + L".scale-";
  if (file_stem.size() <= prefix.size() || !iequals_ascii(file_stem.substr(0, prefix.size()), prefix)) return -1;
  const std::wstring digits = file_stem.substr(prefix.size());
  // Six digits at most keep the value within a long, so stol cannot throw.
  if (digits.size() > 6) return -1;
  for (wchar_t c : digits)
    if (c < L'0' || c > L'9') return -1;
  return std::stol(digits);
}

}  // namespace

// Picks the largest scale beside the image: with Logo.scale-100.png and Logo.scale-200.png it
// returns the second. Without a scaled variant it returns the plain image if that exists, else an
// empty path.
qfs::path find_scaled_image(const qfs::path& image) {
  const qfs::path folder = image.parent_path();
  if (!qfs::is_directory(folder)) return qfs::path();
  const std::wstring stem = image.stem().wstring();
  const std::wstring extension = image.extension().wstring();
  long best = -1;
  qfs::path best_path;
  for (const auto& entry : qfs::directory_iterator(folder)) {
    const qfs::path candidate = entry.path();
    if (!qfs::is_regular_file(candidate)) continue;
    // Only variants of the logo itself count: another image's scales name files that do not exist.
    if (!iequals_ascii(candidate.extension().wstring(), extension)) continue;
    const long scale = scale_of(candidate.stem().wstring(), stem);
    if (scale > best) {
      best = scale;
      best_path = candidate;
    }
  }
  if (best >= 0) return best_path;
  return qfs::exists(image) ? image : qfs::path();
}

// Asks the shell to resolve the logo through the package's resources, and searches the folder by
// name if that fails. The folder must end in a separator, because the logo is appended to it
// directly.
qfs::path get_package_image_from_indirect_string(const std::string& folder, const std::string& logo, const package& pkg) {
  const std::wstring source = L"@{" + pkg.full_name + L"?ms-resource://" + pkg.name + L"/Files/" +
                              platform::to_wstring(logo) + L"}";
  std::wstring out(1024, L'\0');
  if (SHLoadIndirectString(source.c_str(), out.data(), static_cast<UINT>(out.size()), nullptr) == S_OK) {
    // The buffer is 1024 characters long; cutting it at the terminator keeps the padding out of
    // the path.
    out.resize(std::wcslen(out.c_str()));
    return qfs::path(out);
  }
  QORV_LOG_ERROR("Could not load package image from indirect string.\n");
  return find_scaled_image(qfs::path(platform::to_wstring(folder + logo)));
}

std::vector<executable_info> get_executables_info_from_uwp_manifest(const std::wstring& folder, const package& pkg) {
  std::vector<executable_info> out;
  const std::string utf8_folder = platform::to_utf8(folder);
  pugi::xml_document document;
  pugi::xml_parse_result result;
  try {
    result = document.load_file(qorv::filesystem::native_path(qorv::filesystem::path(folder + L"appxmanifest.xml")).c_str());
  } catch (const std::exception&) {
    // An exception is turned into a failed status, so it leaves through the same check as a parse
    // failure.
    result.status = pugi::status_file_not_found;
  }
  if (!result) {
    QORV_LOG_DEBUG("Could not load xml package manifest: %s with error: %d\n", utf8_folder.c_str(),
                   static_cast<int>(result.status));
    return out;
  }
  for (const pugi::xml_node& app : document.child("Package").child("Applications").children()) {
    const std::string executable = app.attribute("Executable").as_string();
    if (executable.empty()) {
      QORV_LOG_DEBUG("Could not get app's .exe in xml package manifest: %s\n", utf8_folder.c_str());
      continue;
    }
    executable_info info;
    // pugixml compares the prefix as plain text. If the node is missing, its attributes read as
    // empty strings and the executable is still listed, without name or image.
    const pugi::xml_node visual = app.child("uap:VisualElements");
    const std::string display_name = visual.attribute("DisplayName").as_string();
    if (!display_name.empty()) info.display_name = display_name;
    const std::string logo = visual.attribute("Square44x44Logo").as_string();
    if (!logo.empty())
      info.image_path = platform::to_utf8(get_package_image_from_indirect_string(utf8_folder, logo, pkg).wstring());
    const qfs::path executable_path(platform::to_wstring(utf8_folder + executable));
    info.executable_path = platform::to_utf8(executable_path.wstring());
    // Executables missing on disk are dropped, so the list can be shorter than the manifest's and
    // its positions can shift.
    if (qfs::exists(executable_path)) {
      out.push_back(std::move(info));
    } else {
      QORV_LOG_DEBUG(".exe file not found under package folder: %s\n", utf8_folder.c_str());
    }
  }
  return out;
}

std::vector<executable_info> get_package_executables(const package& pkg) {
  return get_executables_info_from_uwp_manifest(pkg.installed_location + L"\\", pkg);
}

std::vector<std::string> get_app_list_display_names(const package& pkg) {
  // The entries arrive on a worker while the caller waits.
  auto entries = std::async(std::launch::async, [&pkg] { return pkg.app_list_entries; });
  std::vector<std::string> names;
  for (const auto& entry : entries.get()) names.push_back(platform::to_utf8(entry.display_name));
  return names;
}

// Equal counts are paired by position. Otherwise each display name takes the first free executable
// whose manifest name contains it: "Mail" against "Helper" and "Mail App" takes the second. One
// name without a match abandons the whole package before anything is stored.
void match_uwp_executables_with_display_names(std::set<std::string>& applications, const package& pkg) {
  const std::vector<std::string> names = get_app_list_display_names(pkg);
  std::vector<executable_info> executables = get_package_executables(pkg);
  if (executables.empty()) return;
  if (names.size() != executables.size()) {
    if (names.empty()) return;
    std::vector<executable_info> matched;
    std::vector<bool> taken(executables.size(), false);
    for (const auto& name : names) {
      // An index equal to the size means that nothing has been found yet.
      std::size_t found = executables.size();
      for (std::size_t i = 0; i < executables.size() && found == executables.size(); ++i)
        if (!taken[i] && executables[i].display_name.find(name) != std::string::npos) found = i;
      if (found == executables.size()) {
        const std::string& first = executables.front().executable_path;
        // Without a backslash rfind gives npos, and min then keeps the whole path.
        const std::string folder = first.substr(0, std::min(first.size(), first.rfind('\\')));
        QORV_LOG_WARN("Number of apps in manifest doesn't match with number of display names for package %s\n",
                      folder.c_str());
        return;
      }
      taken[found] = true;
      matched.push_back(executables[found]);
    }
    executables = std::move(matched);
  }
  // Both lists have the same length here, either from the start or because one executable was
  // matched per name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string key = ascii_lower(executables[i].executable_path);
    applications.insert(key);
    std::unique_lock lock(uwp_executables_mutex());
    // The path is the key already, so the last field stays empty. A later entry with the same path
    // replaces the earlier one.
    uwp_executables[key] = executable_info{names[i], executables[i].image_path, std::string()};
  }
}

void add_uwp_apps(std::set<std::string>& applications) {
  QORV_LOG_DEBUG("Start scaning installed UWP applications");
  // An error of this type ends the scan, but the packages handled before it stay recorded. Other
  // exceptions reach the caller.
  try {
    for (const auto& pkg : qorv::winapi::packages::find_packages_for_user(L""))
      match_uwp_executables_with_display_names(applications, pkg);
  } catch (const qorv::winapi::packages::runtime_error& e) {
    QORV_LOG_DEBUG("FindPackagesForUser failed, error code: 0x%08x\n: ", static_cast<unsigned>(e.code()));
  }
  QORV_LOG_DEBUG("Finished scanning installed UWP apps ");
}

}  // namespace application_path
}  // namespace qorv::util::application::uwp
