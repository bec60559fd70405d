// The one place a depot's installer section is resolved, and its judgement as a whole before any
// step of the installation runs.
#include "installer/resolved_section.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "file_step.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/name_rules.h"
#include "filesystem/path.h"
#include "installation_roots.h"
#include "opened_folders.h"
#include "utils/log.h"

namespace qorv::installer {

namespace fs = qorv::filesystem;
using protocol::installer::CommandLine;
using protocol::installer::Installer_File;

namespace {

// Whether a file entry takes part: it names both ends and its group, if any, is asked for.
bool is_selected(const Installer_File& file, const std::vector<std::string>& file_groups) {
  if (file.source().empty() || file.destination().empty()) return false;
  return file.file_group().empty() || file_groups.empty() ||
         std::find(file_groups.begin(), file_groups.end(), file.file_group()) != file_groups.end();
}

// The placeholder a destination depends on: from the last "{" that a "}" follows up to the last
// "}"; empty when there is none (a destination without one always passes).
std::string guarded_placeholder(const std::string& destination) {
  if (destination.find_first_of("\r\n") != std::string::npos) return {};
  const std::size_t close = destination.rfind('}');
  if (close == std::string::npos) return {};
  const std::size_t open = destination.rfind('{', close);
  if (open == std::string::npos) return {};
  return destination.substr(open, close - open + 1);
}

// The destination of a file entry; empty when the placeholder it depends on is missing or empty,
// and the entry is then skipped.
std::string file_target(const placeholder_resolver& resolver, const Installer_File& file,
                        const std::string& depot_folder, const placeholder_map& placeholders) {
  const std::string guarded = guarded_placeholder(file.destination());
  if (!guarded.empty()) {
    const auto it = placeholders.find(guarded);
    if (it == placeholders.end() || it->second.empty()) return {};
  }
  return resolver.resolve(file.destination(), depot_folder, placeholders);
}

// The file an entry with `register_library` has registered: where the file step puts it, by the
// same rule; empty when its destination names no place, or none that is absolute.
std::string library_registered(const placeholder_resolver& resolver, const Installer_File& file,
                               const std::string& depot_folder, const placeholder_map& placeholders) {
  const std::string target = file_target(resolver, file, depot_folder, placeholders);
  if (target.empty() || !fs::path(target).is_absolute()) return {};
  if (!detail::target_names_folder(target)) return target;
  return (fs::path(target) / file.source()).string();
}

// A destination the platform could hold as written: absolute, every element below its root a
// plain name (no "." or ".." of any spelling, no device, no character Windows refuses), and within
// the platform's path and name lengths.
bool is_fit_destination(const fs::path& destination) {
  const std::string text = destination.string();
  return destination.is_absolute() && fs::is_contained_name(destination.relative_path().string()) &&
         fs::fits_path_limits(text);
}

// The text judgement of a selected entry with a target: its source a name inside the depot, its
// target fit.
void judge_names(const resolved_file& one) {
  if (fs::is_contained_name(one.file.source()) && is_fit_destination(fs::path(one.target))) return;
  QORV_LOG_ERROR("Refusing file '%s' with destination '%s': unsafe path\n", one.file.source().c_str(),
                 one.target.c_str());
  throw std::runtime_error("Unsafe path in file '" + one.file.source() + "' with destination '" + one.target + "'");
}

// The place judgement: the folders there on the way to where the entry's files go, each opened
// without following, as the file step's opened folders take them.
void judge_place(const resolved_file& one, detail::opened_folders& folders) {
  const fs::path target(one.target);
  const fs::path folder = detail::target_names_folder(one.target) ? target : target.parent_path();
  std::vector<std::string> missing;
  std::error_code stopped;
  if (folders.missing_on_way(folder, 0, {}, missing, &stopped)) return;
  if (stopped.value() == fs::kErrorReparsePointEncountered) {
    QORV_LOG_ERROR("Refusing to install %s: the destination %s passes through a link\n", one.file.source().c_str(),
                   one.target.c_str());
    throw std::runtime_error("The destination '" + one.target + "' of file '" + one.file.source() +
                             "' passes through a link");
  }
  // The refused folder is logged where it was opened.
  throw std::runtime_error("The destination '" + one.target + "' of file '" + one.file.source() +
                           "' lies in a folder another user owns or may write to");
}

}  // namespace

resolved_section::resolved_section(const protocol::installer::Installer& section, std::string depot_folder,
                                   placeholder_map placeholders, const std::vector<std::string>& file_groups)
    : section_(section), depot_folder_(std::move(depot_folder)), placeholders_(std::move(placeholders)) {
  const std::string& depot = depot_folder_;
  const placeholder_map& map = placeholders_;
  const placeholder_resolver resolver;
  uninstall_entry_program_ = fs::path(resolver.resolve(section_.uninstaller().executable(), "", {})).string();
  icon_ = resolver.resolve(section_.product().icon(), "", {});
  uninstaller_.set_executable(resolver.resolve(section_.uninstaller().executable(), depot, {}));
  for (const auto& argument : section_.uninstaller().arguments())
    uninstaller_.add_arguments(resolver.resolve(argument, depot, {}));
  for (const auto& entry : section_.uninstall_commands()) {
    protocol::installer::CommandLineConditional& command = uninstall_commands_.emplace_back();
    *command.mutable_command() = resolver.resolve_command_line(entry.command(), depot, map);
    command.set_run_during_the_upgrade(entry.run_during_the_upgrade());
  }
  for (const auto& shortcut : section_.shortcuts())
    shortcuts_.push_back({shortcut, resolver.resolve_keeping_slashes(shortcut.path(), depot, map)});
  files_.reserve(static_cast<std::size_t>(section_.files_size()));
  for (const auto& file : section_.files()) {
    resolved_file& one = files_.emplace_back();
    one.file = file;
    one.selected = is_selected(file, file_groups);
    if (one.selected) one.target = file_target(resolver, file, depot, map);
    if (file.register_library()) one.registration = library_registered(resolver, file, depot, map);
  }
  for (const auto& package : section_.driver_packages()) driver_packages_.push_back(resolver.resolve_driver_package(package, depot));
  for (const auto& launchable : section_.launchables()) {
    launchables_.push_back({launchable, resolver.resolve_command_line(launchable.command(), depot, map),
                            resolver.resolve_command_line(launchable.command(), "", map)});
  }
  installer_command_ = section_.installer();
  installer_command_.set_executable(resolver.resolve(section_.installer().executable(), depot, {}));
}

void resolved_section::judge() const {
  for (const resolved_file& one : files_) {
    if (!one.target.empty()) judge_names(one);
  }
  detail::opened_folders folders(detail::machine_roots());
  for (const resolved_file& one : files_) {
    if (!one.target.empty()) judge_place(one, folders);
  }
}

}  // namespace qorv::installer
