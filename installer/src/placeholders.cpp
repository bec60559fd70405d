// Placeholder resolution in paths, command lines and driver packages, and the check of
// placeholders that a caller hands in with an install request.
#include "installer/placeholders.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include <shlobj.h>

#include "filesystem/path.h"
#include "qorv_util/paths.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/protobuf_utils.h"
#include "path_elements.h"
#include "utils/log.h"

namespace qorv::installer {

namespace {

// Replaces placeholders in paths, command lines and driver packages, and limits what a caller may
// supply for them. A resolver reads the product paths once and layers the depot folder and the
// extra values over them for each text; the free functions build a fresh resolver per call. Caller
// values are checked against the manifest section and a few known folders, and
// drop_caller_values_outside repeats that check on the finished map, so it belongs after detection
// has filled it.
std::string known_folder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  std::string folder;
  if (SHGetKnownFolderPath(id, 0, nullptr, &text) >= 0 && text != nullptr) folder = util::platform::to_utf8(text);
  CoTaskMemFree(text);
  return folder;
}

// Brings paths to one form for text comparison: "C:/Program Files/" becomes "c:\program files".
// Text of three characters or fewer keeps its trailing backslash, so "c:\" stays a drive root.
std::string lower_backslashed(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (text.size() > 3 && text.back() == '\\') text.pop_back();
  return text;
}

// At least one character must stand between the braces, so "{}" is refused, as is "{a-b}" for its
// hyphen.
bool is_well_formed_key(const std::string& key) {
  if (key.size() < 3 || key.front() != '{' || key.back() != '}') return false;
  return std::all_of(key.begin() + 1, key.end() - 1,
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

}  // namespace

placeholder_resolver::placeholder_resolver() : product_paths_(paths::get_path_placeholders()) {}

std::string placeholder_resolver::resolve(const std::string& text, const std::string& depot_folder,
                                          const placeholder_map& extra) const {
  // Slashes are converted after the replacement, so those inside placeholder values turn into
  // backslashes too.
  filesystem::path resolved(resolve_keeping_slashes(text, depot_folder, extra));
  resolved.make_preferred();
  return resolved.string();
}

std::string placeholder_resolver::resolve_keeping_slashes(const std::string& text, const std::string& depot_folder,
                                                          const placeholder_map& extra) const {
  placeholder_map map = product_paths_;
  map["{depot}"] = depot_folder;
  // Later assignments win: an extra value replaces a product path of the same key, and even
  // "{depot}".
  for (const auto& [key, value] : extra) map[key] = value;
  return paths::replace_placeholders(text, map);
}

protocol::installer::CommandLine placeholder_resolver::resolve_command_line(
    const protocol::installer::CommandLine& command, const std::string& depot_folder,
    const placeholder_map& extra) const {
  protocol::installer::CommandLine resolved = command;
  resolved.set_executable(resolve(command.executable(), depot_folder, extra));
  resolved.clear_arguments();
  for (const auto& argument : command.arguments()) {
    // resolve() would turn "/S" into "\S". The argument is added untouched, so a placeholder
    // inside one that starts with "/" is not replaced either.
    if (!argument.empty() && argument.front() == '/') {
      resolved.add_arguments(argument);  // a switch such as "/S"
    } else {
      resolved.add_arguments(resolve(argument, depot_folder, extra));
    }
  }
  return resolved;
}

protocol::installer::DriverPackage placeholder_resolver::resolve_driver_package(
    const protocol::installer::DriverPackage& package, const std::string& depot_folder) const {
  protocol::installer::DriverPackage resolved = package;
  // Only the source of each driver changes; the other fields keep what the copy brought along.
  for (auto& driver : *resolved.mutable_drivers()) {
    driver.set_source(resolve(driver.source(), depot_folder, {}));
  }
  return resolved;
}

std::string resolve_placeholders(const std::string& text, const std::string& depot_folder,
                                 const placeholder_map& extra) {
  return placeholder_resolver().resolve(text, depot_folder, extra);
}

std::string resolve_placeholders_keeping_slashes(const std::string& text, const std::string& depot_folder,
                                                 const placeholder_map& extra) {
  return placeholder_resolver().resolve_keeping_slashes(text, depot_folder, extra);
}

// Knows the product paths alone: "{depot}" gets no value here, and slashes are left as they are.
std::string resolve_product_paths(const std::string& text) {
  return paths::replace_placeholders(text, paths::get_path_placeholders());
}

protocol::installer::CommandLine resolve_command_line(const protocol::installer::CommandLine& command,
                                                      const std::string& depot_folder,
                                                      const placeholder_map& extra) {
  return placeholder_resolver().resolve_command_line(command, depot_folder, extra);
}

protocol::installer::DriverPackage resolve_driver_package(const protocol::installer::DriverPackage& package,
                                                          const std::string& depot_folder) {
  return placeholder_resolver().resolve_driver_package(package, depot_folder);
}

bool is_allowed_caller_placeholder(const std::string& key, const std::string& value,
                                   const protocol::installer::Installer& section) {
  if (!is_well_formed_key(key)) return false;
  // A key the manifest never names could only redirect something it was not meant to touch.
  const std::string tag = key.substr(1, key.size() - 2);
  bool named = std::any_of(section.detection().begin(), section.detection().end(),
                           [&](const auto& rule) { return rule.tag() == tag; });
  // Writing the whole section out as text is the fallback for keys that no detection rule sets but
  // that appear with their braces elsewhere in the manifest.
  if (!named) named = util::protobuf::to_string(section, false, false).find(key) != std::string::npos;
  if (!named) return false;
  if (value.empty()) return true;  // "not found", as a detection that found nothing
  // The folder test below compares text only, so "C:\ProgramData\..\Windows" would pass it by its
  // prefix if dot elements were let through.
  if (value.find_first_of("{}") != std::string::npos || detail::has_dot_element(value)) return false;
  const filesystem::path path(value);
  if (!path.is_absolute() || path.root_name().string().size() != 2) return false;  // drive paths only
  const std::string candidate = lower_backslashed(value);
  for (const auto* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramData,
                         &FOLDERID_UserProfiles}) {
    const std::string root = lower_backslashed(known_folder(*id));
    // A known folder that could not be looked up permits nothing.
    if (root.empty()) continue;
    // The added backslash ends the match at an element boundary: "c:\programdata\x" lies below
    // "c:\programdata", "c:\programdata2\x" does not.
    if (candidate == root || candidate.rfind(root + "\\", 0) == 0) return true;
  }
  return false;
}

void drop_caller_values_outside(const protocol::installer::Installer& section, const placeholder_map& caller,
                                placeholder_map& map) {
  // The caller's keys that entered the map: the system's own keys are never taken from a caller.
  const placeholder_map system = paths::get_path_placeholders();
  std::set<std::string> from_caller;
  for (const auto& [key, value] : caller) {
    if (system.count(key) == 0 && map.count(key) != 0 && is_allowed_caller_placeholder(key, value, section)) {
      from_caller.insert(key);
    }
  }
  // A tag derived from a caller's tag is the caller's influence as well. The set grows during this
  // single pass in list order: with "{a}" from the caller, a rule making b from a and a later one
  // making c from b mark both.
  for (const auto& rule : section.detection()) {
    if (rule.has_another_tag() && from_caller.count("{" + rule.another_tag() + "}") != 0) {
      from_caller.insert("{" + rule.tag() + "}");
    }
  }
  for (const auto& key : from_caller) {
    const auto it = map.find(key);
    // Judges the value now in the map, which detection may have changed since the caller's own
    // value passed. An empty one stays, as "not found".
    if (it == map.end() || is_allowed_caller_placeholder(key, it->second, section)) continue;
    QORV_LOG_WARN("Ignoring the placeholder %s: detection led the requested value outside the allowed folders\n",
                  key.c_str());
    // Erasing is safe here because the loop walks the separate key set, not the map.
    map.erase(it);
  }
}

}  // namespace qorv::installer
