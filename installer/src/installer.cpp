// Depot installation: the installer object, its lock and the order of the installation steps.
#include "installer/installer.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <google/protobuf/util/message_differencer.h>


#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "filesystem/private_folder.h"
#include "installation_journal.h"
#include "installation_roots.h"
#include "path_elements.h"
#include "record_folder.h"
#include "qorv_util/installation_lock.h"
#include "qorv_util/paths.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/log.h"

namespace qorv::installer {

namespace {

using google::protobuf::util::MessageDifferencer;

// Appends `item` unless an equal record is there already, so that a reinstall records nothing twice.
template <typename Repeated, typename Item>
void add_unique(Repeated* list, const Item& item) {
  for (const auto& existing : *list) {
    if (MessageDifferencer::Equals(existing, item)) return;
  }
  list->Add()->CopyFrom(item);
}

bool is_user_service(const protocol::installer::Installer_Launchable& launchable) {
  return !launchable.service().empty() && launchable.as_console_user();
}

}  // namespace

installer::installer(std::shared_ptr<depository_source> pipeline, installer_options options)
    : pipeline_(std::move(pipeline)), options_(std::move(options)) {}

installer::~installer() = default;

bool installer::install_depot(const protocol::updates::Depot& depot, placeholder_map placeholders,
                              std::vector<std::string> file_groups, bool skip_launchables,
                              std::shared_ptr<deferred_run_list> run_list) {
  bool result = false;
  deferred_launchables deferred;
  std::optional<deferred_launchables> immediate;
  {
    // One installation at a time on the machine: another process's (the updater's, a reinstall)
    // would lose records to this one's, and its journal would be replayed while still written.
    installing_.fetch_add(1);
    const std::shared_ptr<void> counted(nullptr, [this](void*) { installing_.fetch_sub(1); });
    util::installation_lock machine(options_.installation_lock_wait, "installation");
    if (!machine.held()) {
      QORV_LOG_ERROR("Failed to install depot %s: another installation holds the installation lock\n",
                     depot.name().c_str());
      return false;
    }
    util::writer_lock_guard guard(lock_);
    // Set once the record and the journal are taken: from then on what is on the disk is saved in the
    // record on every way out. Before, the record or journal that cannot be taken stays as it is.
    bool taken = false;
    try {
      _open_record_folder();
      _reload_installation();
      _replay_journal(taken);
      result = _install_depot_from_manifest(depot, deferred, immediate, placeholders, file_groups, 0, false,
                                            skip_launchables);
      if (_save_installation()) {
        journal_->clear();
      } else if (result) {
        // What the record lacks (services, shortcuts, registry entries) is lost to the uninstaller:
        // not a success. The journal stays for the next installation's replay.
        QORV_LOG_ERROR("Failed to install depot %s: the installation record could not be saved\n",
                       depot.name().c_str());
        result = false;
      }
    } catch (const std::exception& e) {
      QORV_LOG_ERROR("Failed to install depot %s: %s\n", depot.name().c_str(), e.what());
      // What was copied before the failure stays on disk, so it goes into the record for the uninstaller.
      if (taken && _save_installation()) journal_->clear();
      journal_.reset();
      record_folder_.reset();
      return false;
    }
    journal_.reset();
    record_folder_.reset();
  }
  // Launchables start after the record is saved and without the record's lock, so that a
  // program that never ends holds up nothing but this call, and that only until its wait times out.
  try {
    std::lock_guard<std::mutex> launch(launch_lock_);
    if (immediate) {
      _run_depot_launchables(immediate->launchables, immediate->depot, 0, false, run_list);
    }
    if (!skip_launchables && !deferred.launchables.empty()) {
      QORV_LOG_INFO("install_depot:: Deferred launchables not empty.\n");
      _run_depot_launchables(deferred.launchables, deferred.depot, 0, false, nullptr);
    }
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Failed to install depot %s: %s\n", depot.name().c_str(), e.what());
    return false;
  }
  return result;
}

bool installer::is_reboot_needed() const {
  util::reader_lock_guard guard(lock_);
  return !reboot_list_.empty();
}

protocol::installer::Installation installer::installation() const {
  util::reader_lock_guard guard(lock_);
  return installation_.get();
}

void installer::_open_record_folder() {
  record_folder_ = std::make_unique<detail::record_folder>(paths::get_installation_json_path(), options_.data_folder);
}

void installer::_reload_installation() {
  // No record on disk keeps the one in memory.
  if (record_folder_) {
    // A folder kept from an earlier installation: the record may have been written since.
    record_folder_->forget_saved();
    std::error_code ec;
    if (record_folder_->handle().entry_type(record_folder_->record_name(), ec) ==
        filesystem::file_type::not_found)
      return;
    installation_.replace(record_folder_->load());
    _remember_record();
  } else {
    // Outside an installation (a stop without the machine-wide lock): read only, and only from a
    // folder that is private already.
    std::optional<protocol::installer::Installation> read = detail::record_folder::read_only(paths::get_installation_json_path());
    if (!read) return;
    installation_.replace(std::move(*read));
    _remember_record();
  }
  _rebuild_record_indexes();
}

bool installer::_save_installation() {
  // Only an installation (holding the machine-wide lock, with the record's folder open) writes
  // the record.
  if (!record_folder_) {
    QORV_LOG_WARN("The installation record is not saved outside an installation\n");
    return false;
  }
  if (!record_folder_->save(installation_)) return false;
  _remember_record();
  return true;
}

void installer::_remember_record() {
  // A stop that cannot read the record acts on its process control alone: only that is kept, so
  // that a save does not copy every file entry.
  std::lock_guard<std::mutex> guard(last_record_lock_);
  last_record_.Clear();
  const protocol::installer::Installation& record = installation_.get();
  if (record.has_process_control()) *last_record_.mutable_process_control() = record.process_control();
  if (record.has_process_control_ex()) *last_record_.mutable_process_control_ex() = record.process_control_ex();
}

namespace {

// Whether a killed run's journal may name `path`: strictly below Program Files, ProgramData or the
// users' folder, where installations write, and no element Windows reads as "." or "..". A line
// naming a system folder, a root, or any other place did not come from an installation.
bool is_replay_target(const std::string& path, const std::vector<std::string>& roots) {
  const filesystem::path parsed(path);
  if (!parsed.is_absolute() || parsed.root_name().string().size() != 2 || detail::has_dot_element(path)) return false;
  return detail::lies_below_root(path, roots);
}

// The type of what `path` names, every folder on the way opened without following; not_found
// when a folder on the way is missing, none when a link stands on the way or its folder is one
// another user owns or may write to below `machine` (what is in it may be hers, not a kill's).
filesystem::file_type left_entry_type(const std::string& path, const std::vector<std::string>& machine,
                                      filesystem::folder_handle& parent) {
  const filesystem::path entry(path);
  std::error_code ec;
  parent = filesystem::open_folder_no_follow(entry.parent_path(), ec);
  if (!parent || !detail::is_trusted_folder(entry.parent_path().string(), parent, machine))
    return filesystem::file_type::none;
  return parent.entry_type(entry.filename().string(), ec);
}

}  // namespace

void installer::_add_left_file(const std::string& path) {
  if (!_holds_file(path)) _add_installed_file(path, false);
}

void installer::_replay_journal(bool& taken) {
  record_folder_->remove_unfinished_saves();
  journal_ = std::make_unique<detail::installation_journal>(record_folder_->handle());
  detail::installation_journal::steps steps;
  try {
    steps = journal_->read();
  } catch (const std::exception&) {
    QORV_LOG_ERROR("The installation journal beside '%s' is kept as it is: nothing is installed over it\n",
                   record_folder_->record_path().c_str());
    throw;
  }
  taken = true;
  if (steps.empty()) return;
  QORV_LOG_INFO("Completing the record of an installation that was cut short\n");
  const std::vector<std::string> roots = detail::installation_roots();
  std::size_t refused = 0;
  const auto accepted = [&](const std::string& path) {
    if (is_replay_target(path, roots)) return true;
    ++refused;
    return false;
  };
  const std::vector<std::string> machine = detail::machine_roots();
  using filesystem::file_type;
  // A journalled folder is one this installer was about to make: one that another user owns or may
  // write to was made by her after the kill, and is not this installation's to record (nor remove).
  for (const auto& folder : steps.folders) {
    std::error_code ec;
    if (!accepted(folder)) continue;
    const filesystem::folder_handle found = filesystem::open_folder_no_follow(filesystem::path(folder), ec);
    if (found && found.is_private()) _add_installed_folder(folder);
  }
  for (const auto& file : steps.files) {
    filesystem::folder_handle parent;
    if (!accepted(file)) continue;
    const file_type type = left_entry_type(file, machine, parent);
    if (type == file_type::regular || type == file_type::symlink) _add_left_file(file);
  }
  // A file written in place may have been cut short: one the record does not hold (a save
  // after it was whole holds it) is removed, and written again by the installation that wants it.
  for (const auto& file : steps.in_place) {
    filesystem::folder_handle parent;
    if (!accepted(file) || left_entry_type(file, machine, parent) != file_type::regular || _holds_file(file)) continue;
    std::error_code ec;
    parent.remove_file(filesystem::path(file).filename().string(), ec);
  }
  // Only staged copies are ever removed, a link as the link itself.
  for (const auto& staged : detail::installation_journal::staged_copies(steps)) {
    filesystem::folder_handle parent;
    if (!accepted(staged)) continue;
    const file_type type = left_entry_type(staged, machine, parent);
    if (type != file_type::regular && type != file_type::symlink) continue;
    std::error_code ec;
    parent.remove_file(filesystem::path(staged).filename().string(), ec);
  }
  // The innermost first. An empty one goes (the shortcut step makes and records it again when
  // asked); one that holds something is recorded; a link is neither followed nor recorded.
  for (auto it = steps.start_menu_folders.rbegin(); it != steps.start_menu_folders.rend(); ++it) {
    if (!accepted(*it)) continue;
    std::error_code ec;
    filesystem::remove_empty_directory_no_follow(filesystem::path(*it), ec);
    if (ec.value() == static_cast<int>(ERROR_DIR_NOT_EMPTY)) _add_installed_folder(*it);
  }
  if (refused > 0) QORV_LOG_ERROR("Refused %zu steps of the installation journal outside the installation's folders\n", refused);
  if (_save_installation()) journal_->clear();
}

void installer::_partition_launchables(
    std::vector<resolved_launchable>& list,
    const std::function<bool(const protocol::installer::Installer_Launchable&)>& predicate) {
  std::stable_partition(list.begin(), list.end(),
                        [&](const resolved_launchable& one) { return predicate(one.launchable); });
}

bool installer::_install_depot_from_manifest(const protocol::updates::Depot& depot, deferred_launchables& deferred,
                                             std::optional<deferred_launchables>& immediate,
                                             const placeholder_map& placeholders,
                                             const std::vector<std::string>& file_groups, int operation_kind,
                                             bool automatic, bool skip_launchables) {
  const protocol::manifest::Manifest manifest = load_depot_manifest(depot);
  if (!manifest.has_installer()) return false;
  return _install_depot(depot, manifest.installer(), deferred, immediate, placeholders, file_groups, operation_kind,
                        automatic, skip_launchables);
}

placeholder_map installer::_build_placeholder_map(const protocol::installer::Installer& section,
                                                  const placeholder_map& caller_placeholders) const {
  placeholder_map map = paths::get_path_placeholders();
  for (const auto& [key, value] : caller_placeholders) {
    if (!is_allowed_caller_placeholder(key, value, section)) {
      QORV_LOG_WARN("Ignoring the requested placeholder %s: unknown to the manifest or outside the allowed folders\n",
                    key.c_str());
      continue;
    }
    map.emplace(key, value);
  }
  map.emplace("{install_rs_installer_log}", paths::get_rs_installer_logs_folder());
  map.emplace("{install_curr_time}", util::platform::utc_timestamp());
  return map;
}

bool installer::_install_depot(const protocol::updates::Depot& depot, const protocol::installer::Installer& section,
                               deferred_launchables& deferred, std::optional<deferred_launchables>& immediate,
                               const placeholder_map& placeholders, const std::vector<std::string>& file_groups,
                               int operation_kind, bool automatic, bool skip_launchables) {
  (void)operation_kind;
  (void)automatic;
  QORV_LOG_INFO("Installing depot: %s\n", depot.name().c_str());
  // Every text the steps use is resolved here and judged whole: a section refused (thrown) has had
  // no effect at all.
  const resolved_section resolved = _resolve_section(depot, section, placeholders, file_groups);
  resolved.judge();
  _record_product_entries(resolved);
  _add_uninstall_commands(depot, resolved);

  _install_regional_files(depot, section);
  const std::set<std::string> installed_groups = _install_files(resolved);
  _register_libraries(resolved);
  _set_version_registry(_current_version());
  _record_drivers_and_processes(resolved);
  _install_services(depot, resolved);
  if (depot.name() == paths::get_product_name()) _write_product_settings();

  const bool lacks_plugin_path = _integration_install_lacks_plugin_path(installed_groups, resolved.placeholders());
  if (skip_launchables || lacks_plugin_path) return !lacks_plugin_path;
  _hand_out_launchables(depot, resolved, deferred, immediate);
  return true;
}

resolved_section installer::_resolve_section(const protocol::updates::Depot& depot,
                                             const protocol::installer::Installer& section,
                                             const placeholder_map& caller_placeholders,
                                             const std::vector<std::string>& file_groups) const {
  placeholder_map map = _build_placeholder_map(section, caller_placeholders);
  _detect_applications(section.detection(), map);
  drop_caller_values_outside(section, caller_placeholders, map);
  return resolved_section(section, depot.local_folder(), std::move(map), file_groups);
}

std::string installer::_current_version() const {
  return pipeline_ ? pipeline_->get_current_depository().version() : std::string();
}

void installer::_record_product_entries(const resolved_section& resolved) {
  const protocol::installer::Installer& section = resolved.section();
  if (section.has_product()) {
    QORV_LOG_INFO("Saving product information...\n");
    _write_uninstall_entry(resolved, _current_version());
    installation_.edit().mutable_product()->CopyFrom(section.product());
    _save_installation();
  }

  for (const auto& shortcut : resolved.shortcuts()) {
    QORV_LOG_INFO("Creating shortcuts...\n");
    // Recorded as written, before its links are made, so that a kill between the two leaves no
    // link the record does not name.
    add_unique(installation_.edit().mutable_shortcuts(), shortcut.shortcut);
    _save_installation();
    _create_shortcut(shortcut);
  }

  if (section.has_uninstaller() && !installation_.get().has_uninstaller()) {
    QORV_LOG_INFO("Saving uninstaller information...\n");
    auto* uninstaller = installation_.edit().mutable_uninstaller();
    *uninstaller = resolved.uninstaller();
    QORV_LOG_INFO(" Saved uninstaller: %s\n", util::protobuf::to_string(*uninstaller, true, false).c_str());
    _save_installation();
  }
}

void installer::_add_uninstall_commands(const protocol::updates::Depot& depot, const resolved_section& resolved) {
  QORV_LOG_INFO("Adding uninstall commands for depot %s...\n", depot.name().c_str());
  for (const auto& command : resolved.uninstall_commands()) {
    QORV_LOG_INFO("-- checking uninstall command exists %s\n", command.ShortDebugString().c_str());
    const bool present = std::any_of(
        installation_.get().uninstall_commands().begin(), installation_.get().uninstall_commands().end(),
        [&](const auto& existing) { return MessageDifferencer::Equals(existing, command); });
    if (!present) {
      QORV_LOG_INFO("-- adding uninstall command %s\n", command.ShortDebugString().c_str());
      *installation_.edit().add_uninstall_commands() = command;
    }
  }
  QORV_LOG_INFO("... done adding uninstall commands for depot %s.\n", depot.name().c_str());
}

void installer::_register_libraries(const resolved_section& resolved) {
  for (const auto& file : resolved.files()) {
    if (!file.file.register_library()) continue;
    if (file.registration.empty()) {
      // Nothing was put anywhere: the destination's placeholder has no value on this machine.
      QORV_LOG_INFO("Library %s not registered: its destination '%s' names no place\n", file.file.source().c_str(),
                    file.file.destination().c_str());
    } else if (!_register_library(file)) {
      QORV_LOG_ERROR("Failed to register library %s\n", file.file.source().c_str());
    }
  }
}

void installer::_record_drivers_and_processes(const resolved_section& resolved) {
  const protocol::installer::Installer& section = resolved.section();
  for (const auto& package : resolved.driver_packages()) {
    QORV_LOG_INFO("Installing driver package %s...\n", package.package_name().c_str());
    add_unique(installation_.edit().mutable_drivers(), package);
    _save_installation();
  }

  if (section.has_process_control()) {
    auto* identifiers = installation_.edit().mutable_process_control()->mutable_identifiers();
    for (const auto& identifier : section.process_control().identifiers()) {
      if (std::find(identifiers->begin(), identifiers->end(), identifier) == identifiers->end()) {
        identifiers->Add(std::string(identifier));
      }
    }
  }
  if (section.has_process_control_ex()) {
    auto* identifiers = installation_.edit().mutable_process_control_ex()->mutable_process_identifiers();
    for (const auto& identifier : section.process_control_ex().process_identifiers()) add_unique(identifiers, identifier);
  }
  _save_installation();
}

void installer::_install_services(const protocol::updates::Depot& depot, const resolved_section& resolved) {
  bool services_installed = true;
  for (const auto& one : resolved.launchables()) {
    if (!one.launchable.service().empty() && !_install_service(one)) services_installed = false;
  }
  _save_installation();
  if (!services_installed) throw std::runtime_error("A service of depot " + depot.name() + " could not be installed");
}

void installer::_write_product_settings() {
  _write_app_permissions();
  const std::string ownership_path = paths::get_cross_supported_devices_path();
  journal_->note_ahead({}, {}, {ownership_path});  // recorded by the next run when a kill comes first
  _write_device_ownership();
  if (filesystem::exists(filesystem::path(ownership_path))) _add_installed_file(ownership_path, false);
}

void installer::_hand_out_launchables(const protocol::updates::Depot& depot, const resolved_section& resolved,
                                      deferred_launchables& deferred, std::optional<deferred_launchables>& immediate) {
  std::vector<resolved_launchable> now;
  std::vector<resolved_launchable> later;
  for (const auto& one : resolved.launchables()) (one.launchable.deferred() ? later : now).push_back(one);
  const auto not_user_service = [](const protocol::installer::Installer_Launchable& l) { return !is_user_service(l); };
  _partition_launchables(now, not_user_service);
  if (!later.empty()) {
    _partition_launchables(later, not_user_service);
    deferred.depot = depot;
    deferred.launchables = std::move(later);
  }
  immediate = deferred_launchables{depot, std::move(now)};
}

}  // namespace qorv::installer
