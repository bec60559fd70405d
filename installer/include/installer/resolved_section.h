#pragma once
// A depot's installer section with every text its steps use already resolved: each shortcut's
// target, each file entry's destination, the uninstaller, the uninstall entry's program and icon, the uninstall commands,
// the driver sources, the services' and launchables' commands and the updater's installer command.
// The steps of an installation take this value and resolve nothing themselves.
//
// Ownership and threading: a value. The installer builds it on the installing thread once the
// depot's placeholder map is final (caller entries judged, detection done, caller values that
// detection led outside dropped) and before any step has an effect; the launchable runner and the
// updater launch build their own from the manifest for a run. Read-only once built; any thread may
// read or copy it.
//
//   resolved_section resolved(section, depot.local_folder(), map, file_groups);
//   resolved.judge();  // throws, logged, before anything is written
//   for (const auto& file : resolved.files()) ... file.target ...

#include <string>
#include <vector>

#include "common_protocol/installer.pb.h"
#include "installer/placeholders.h"

namespace qorv::installer {

// One file entry of the section.
struct resolved_file {
  protocol::installer::Installer_File file;  // as the manifest wrote it
  bool selected = false;  // it names both ends and its group, if any, is asked for
  // Where its files go, for a selected entry: empty when the placeholder its destination depends
  // on is missing or empty (the entry is then skipped).
  std::string target;
  // For an entry with `register_library`: the library registered, the file the file step puts
  // at the destination resolved as `target` is (the destination itself when it names a file,
  // else the destination joined with the source), also for an entry of a group not asked for.
  // Empty when that destination names no place: its placeholder is missing or empty, or it is
  // not absolute (a program run as the machine's would take it from its working folder).
  std::string registration;
};

// One shortcut with the target its links point to.
struct resolved_shortcut {
  protocol::installer::Shortcut shortcut;  // as the manifest wrote it, and as the record keeps it
  // Its path with every placeholder put in ("{depot}" the depot's folder, then the depot's map), as
  // a launchable's command is, slashes kept: a link never points at placeholder text.
  std::string target;
};

// One launchable with its command resolved in both ways the steps use it.
struct resolved_launchable {
  protocol::installer::Installer_Launchable launchable;  // as the manifest wrote it
  // "{depot}" the depot's folder: what starts when the launchable runs as a command.
  protocol::installer::CommandLine command;
  // "{depot}" empty: the service's program and binary path, installed and started by name.
  protocol::installer::CommandLine service_command;
};

class resolved_section {
 public:
  // Resolves `section` with the product paths, "{depot}" (`depot_folder`, or empty where a step
  // uses none) and `placeholders` (the depot's final map; empty for a run that has none). Pure:
  // nothing is looked at on the disk; `file_groups` selects the file entries as an installation
  // request does (none: every group).
  resolved_section(const protocol::installer::Installer& section, std::string depot_folder,
                   placeholder_map placeholders, const std::vector<std::string>& file_groups = {});

  // Judges the value whole before any step runs: every selected file entry with a target must
  // name a source inside the depot and an absolute destination of plain names within the
  // platform's limits, and no folder there on the way to where its files go may be a link or a
  // folder below the machine's roots that another user owns or may write to (what the file step
  // refuses again on the folders it opens). Throws std::runtime_error, logged with the reason, at
  // the first that fails. Programs are judged where they start: their place and signature are the
  // opened file's, which the file step may install.
  void judge() const;

  const protocol::installer::Installer& section() const { return section_; }
  const std::string& depot_folder() const { return depot_folder_; }
  // The depot's map the texts were resolved with.
  const placeholder_map& placeholders() const { return placeholders_; }

  // The uninstall entry's program and icon, "{depot}" empty and no map applied.
  const std::string& uninstall_entry_program() const { return uninstall_entry_program_; }
  const std::string& icon() const { return icon_; }
  // The uninstaller as the record keeps it: its executable and arguments with "{depot}" the
  // depot's folder, no map applied, nothing else set.
  const protocol::installer::CommandLine& uninstaller() const { return uninstaller_; }
  // Each uninstall command with its command resolved with the depot's folder and map.
  const std::vector<protocol::installer::CommandLineConditional>& uninstall_commands() const {
    return uninstall_commands_;
  }
  const std::vector<resolved_shortcut>& shortcuts() const { return shortcuts_; }
  const std::vector<resolved_file>& files() const { return files_; }
  // Each driver package with its drivers' sources resolved with the depot's folder, no map applied.
  const std::vector<protocol::installer::DriverPackage>& driver_packages() const { return driver_packages_; }
  // Every launchable in manifest order.
  const std::vector<resolved_launchable>& launchables() const { return launchables_; }
  // The updater's installer command: its executable resolved with the depot's folder and no map,
  // its arguments as written.
  const protocol::installer::CommandLine& installer_command() const { return installer_command_; }

 private:
  protocol::installer::Installer section_;
  std::string depot_folder_;
  placeholder_map placeholders_;
  std::string uninstall_entry_program_;
  std::string icon_;
  protocol::installer::CommandLine uninstaller_;
  std::vector<protocol::installer::CommandLineConditional> uninstall_commands_;
  std::vector<resolved_shortcut> shortcuts_;
  std::vector<resolved_file> files_;
  std::vector<protocol::installer::DriverPackage> driver_packages_;
  std::vector<resolved_launchable> launchables_;
  protocol::installer::CommandLine installer_command_;
};

}  // namespace qorv::installer
