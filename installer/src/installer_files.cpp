// Host-application detection, regional variants and the file step of a depot installation, with
// the installed-file and installed-folder records.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "filesystem/directory_iterator.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/name_rules.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "filesystem/private_folder.h"
#include "installation_journal.h"
#include "installer/installer.h"
#include "path_elements.h"
#include "util/application_path_win.h"
#include "util/paths.h"
#include "util/registry_win.h"
#include "util/sha256.h"
#include "utils/log.h"

namespace qorv::installer {

namespace fs = qorv::filesystem;
using detail::is_separator;
using detail::split_elements;

namespace {

// A name inside the depot folder: the rule of every name joined to a folder of ours.
bool is_depot_relative(const std::string& name) { return fs::is_contained_name(name); }

// "." and ".." applied to the text alone, as Windows applies them before it looks at the disk
// (so that "app.exe\..\data" is the executable's sibling folder).
fs::path lexically_normal(const fs::path& path) {
  const std::string root = path.root_path().string();
  std::vector<std::string> kept;
  for (const auto& element : split_elements(path.relative_path().string())) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (root.empty()) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string text = root;
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i == 0 ? "" : "\\") + kept[i];
  return fs::path(text);
}

// The type of a place detection looks at, reached by its text alone. Detection never follows a
// link: a link on the way or at the place itself fails the installation, as a destination through
// a link does, since the value would lead the file step somewhere the text does not say.
fs::file_type detected_type(const fs::path& place, fs::path* spelt = nullptr) {
  std::error_code ec;
  const fs::file_type type = fs::type_no_follow(place, ec, spelt);
  if (type == fs::file_type::symlink || ec.value() == fs::kErrorReparsePointEncountered) {
    QORV_LOG_ERROR("Refusing the detected place %s: it passes through a link\n", place.string().c_str());
    throw fs::filesystem_error("Detection met a link", place,
                               std::error_code(fs::kErrorReparsePointEncountered, std::system_category()));
  }
  return ec ? fs::file_type::none : type;
}

// `relative` resolved against `base` by the text alone ("." and ".." applied as Windows applies
// them) and spelt as on disk; empty when nothing is there or the result is not an absolute drive
// path.
std::string resolve_against(const std::string& base, const std::string& relative) {
  fs::path joined(relative);
  if (!joined.is_absolute()) {
    joined = fs::path(base);
    if (!relative.empty()) joined /= fs::path(relative);
  }
  const fs::path place = lexically_normal(joined);
  if (!place.is_absolute()) return {};
  fs::path spelt;
  const fs::file_type type = detected_type(place, &spelt);
  if (type == fs::file_type::not_found || type == fs::file_type::none) return {};
  return spelt.string();
}

// The folder a relative landmark or appended path starts from: a "." (not "..") path from an
// executable starts in the executable's folder.
std::string base_for(const std::string& value, const std::string& relative) {
  const bool single_dot = !relative.empty() && relative[0] == '.' && relative.rfind("..", 0) != 0;
  if (single_dot) {
    const fs::path path(value);
    if (path.is_absolute() && path.has_parent_path() && detected_type(path) == fs::file_type::regular) {
      return path.parent_path().string();
    }
  }
  return value;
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

// `inner` is `outer` itself or lies below it; both canonical, compared exactly (a differently cased
// sibling is another folder on this file system).
bool lies_within(const std::string& outer, const std::string& inner) {
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || is_separator(inner[outer.size()]) || (!outer.empty() && is_separator(outer.back()));
}

// A depot link is installed as a link; only one whose target stays inside the depot.
bool link_stays_in_depot(const fs::path& link, const std::string& depot_folder) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.empty()) return false;
  fs::path joined = target;
  if (!target.is_absolute()) {
    if (target.has_root_name() || target.has_root_directory()) return false;
    joined = link.parent_path();
    joined /= target;
  }
  const fs::path resolved = fs::weakly_canonical(lexically_normal(joined), ec);
  if (ec) return false;
  const fs::path depot = fs::canonical(fs::path(depot_folder), ec);
  return !ec && lies_within(depot.string(), resolved.string());
}

// Fails the installation with a clear line; a link met on the way gets its own.
[[noreturn]] void copy_failed(const fs::path& source, const fs::path& destination, const std::error_code& ec) {
  if (ec.value() == fs::kErrorReparsePointEncountered) {
    QORV_LOG_ERROR("Refusing to install %s: the destination %s passes through a link\n", source.string().c_str(),
                   destination.string().c_str());
  } else {
    QORV_LOG_ERROR("Copy error %s", fs::error_text(ec).c_str());
  }
  throw fs::filesystem_error("Copy error " + fs::error_text(ec), source, destination, ec);
}

// Staged names journalled in one write; a kill leaves at most this many names that the replay
// finds missing.
constexpr std::size_t kStagedPerJournalWrite = 256;

struct depot_entry {
  std::string path;
  fs::file_type type;  // as listed, links not followed
};

// What a depot source names, as util::list_directory lists it (the source itself when it is a file
// or a link, else everything below it, folders before their contents), each with the type its
// listing saw, so that no entry is looked at again by path.
std::vector<depot_entry> depot_entries(const std::string& source_text) {
  const fs::path source(source_text);
  std::vector<depot_entry> found;
  if (!fs::exists(source)) return found;
  if (fs::is_symlink(source)) return {{source_text, fs::file_type::symlink}};
  if (fs::is_regular_file(source)) return {{source_text, fs::file_type::regular}};
  for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
    const fs::directory_entry& entry = *it;
    found.push_back({entry.path().string(), entry.symlink_type()});
  }
  return found;
}

// The folders of one side of the copy, opened once each: the chain from a drive's root down to the
// folder last asked for. Entries come folder by folder, so each folder is opened once, and its
// parents stay open for the next one.
class folder_chain {
 public:
  // Makes the missing `folder` in its opened parent, or fails with `ec`.
  using maker = std::function<fs::folder_handle(int parent, const fs::path& folder, std::error_code& ec)>;

  // The opened `folder`; missing ones below the root are made by `make` when given. -1 on failure,
  // with `ec` and the folder that failed.
  int open(const fs::path& folder, const maker& make, fs::path& failed, std::error_code& ec) {
    if (!chain_.empty() && chain_.back().first == folder.string()) return chain_.back().second.get();
    std::vector<fs::path> missing;  // from `folder` up to the deepest one open
    std::size_t kept = 0;
    for (fs::path p = folder;; p = p.parent_path()) {
      const std::string text = p.string();
      const auto open = std::find_if(chain_.begin(), chain_.end(), [&](const auto& e) { return e.first == text; });
      if (open != chain_.end()) {
        kept = static_cast<std::size_t>(open - chain_.begin()) + 1;
        break;
      }
      missing.push_back(p);
      if (p == p.root_path() || !p.has_relative_path()) break;
    }
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(kept), chain_.end());
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      fs::folder_handle next;
      if (chain_.empty()) {
        next = fs::open_folder_no_follow(*it, ec);
      } else {
        const int parent = chain_.back().second.get();
        next = fs::open_folder_at(parent, it->filename().string(), ec);
        if (!next && ec.value() == static_cast<int>(ERROR_FILE_NOT_FOUND) && make) next = make(parent, *it, ec);
      }
      if (!next) {
        failed = *it;
        return -1;
      }
      chain_.emplace_back(it->string(), std::move(next));
    }
    return chain_.back().second.get();
  }

 private:
  std::vector<std::pair<std::string, fs::folder_handle>> chain_;
};

// Whether a file entry takes part: it names both ends and its group, if any, is asked for.
bool is_selected(const protocol::installer::Installer_File& file, const std::vector<std::string>& file_groups) {
  if (file.source().empty() || file.destination().empty()) return false;
  return file.file_group().empty() || file_groups.empty() ||
         std::find(file_groups.begin(), file_groups.end(), file.file_group()) != file_groups.end();
}

// The destination of a file entry; empty when the placeholder it depends on is missing or empty,
// and the entry is then skipped.
std::string file_target(const protocol::installer::Installer_File& file, const std::string& depot_folder,
                        const placeholder_map& placeholders) {
  const std::string guarded = guarded_placeholder(file.destination());
  if (!guarded.empty()) {
    const auto it = placeholders.find(guarded);
    if (it == placeholders.end() || it->second.empty()) return {};
  }
  return resolve_placeholders(file.destination(), depot_folder, placeholders);
}

// A destination the platform could hold as written: absolute, every element below its root a
// plain name (no "." or ".." of any spelling, no device, no character Windows refuses), and within
// the platform's path and name lengths.
bool is_fit_destination(const fs::path& destination) {
  const std::string text = destination.string();
  return destination.is_absolute() && fs::is_contained_name(destination.relative_path().string()) &&
         fs::fits_path_limits(text);
}

// The path of a depot entry relative to the depot folder.
std::string relative_in_depot(const std::string& depot_folder, const std::string& entry) {
  std::size_t cut = depot_folder.size();
  while (cut < entry.size() && is_separator(entry[cut])) ++cut;
  return entry.substr(cut);
}

// Where a depot entry goes: into the target when the target names a folder, else the target itself.
fs::path entry_destination(const fs::path& target, const std::string& relative) {
  const std::string extension = target.extension().string();
  fs::path destination = target;
  if (extension.empty() || extension == ".app") destination /= fs::path(relative);
  return destination;
}

}  // namespace

void installer::_detect_applications(
    const google::protobuf::RepeatedPtrField<protocol::installer::Installer_Detection>& rules,
    placeholder_map& placeholders) const {
  using Detection = protocol::installer::Installer_Detection;
  for (const auto& rule : rules) {
    if (rule.tag().empty()) continue;
    const std::string key = "{" + rule.tag() + "}";
    if (placeholders.find(key) == placeholders.end()) {
      std::string candidate;
      switch (rule.detectionType_case()) {
        case Detection::kFilePath:
          candidate = rule.file_path();
          break;
        case Detection::kAnotherTag: {
          const auto other = placeholders.find("{" + rule.another_tag() + "}");
          if (!rule.another_tag().empty() && other != placeholders.end()) candidate = other->second;
          break;
        }
        case Detection::kRegistry: {
          const auto& registry = rule.registry();
          if (registry.registry_path().empty() || registry.registry_key().empty() || registry.executable().empty()) break;
          std::string key_path = registry.registry_path();
          std::string executable = registry.executable();
          std::replace(key_path.begin(), key_path.end(), '/', '\\');
          std::replace(executable.begin(), executable.end(), '/', '\\');
          candidate = util::application::make_application_path(key_path, registry.registry_key(), executable);
          break;
        }
        default:
          break;
      }
      const std::string found = candidate.empty() ? std::string() : resolve_against(candidate, "");
      if (found.empty()) continue;
      placeholders[key] = found;
    }
    bool found = true;
    for (const auto& landmark : rule.landmark_files()) {
      if (resolve_against(base_for(placeholders[key], landmark), landmark).empty()) {
        found = false;
        break;
      }
    }
    if (!found) {
      placeholders.erase(key);
      continue;
    }
    const std::string appended = resolve_against(base_for(placeholders[key], rule.path_append()), rule.path_append());
    if (appended.empty()) {
      placeholders.erase(key);
    } else {
      placeholders[key] = appended;
    }
  }
}

void installer::_install_regional_files(const protocol::updates::Depot& depot,
                                        const protocol::installer::Installer& section) {
  QORV_LOG_INFO("Starting processing regional files for %s...\n", depot.name().c_str());
  const std::string region = pipeline_ ? pipeline_->get_current_depository().region() : std::string();
  const fs::path folder(depot.local_folder());
  for (const auto& regional : section.regional_files()) {
    for (const auto& variant : regional.region_variants()) {
      if (!is_depot_relative(regional.src()) || !is_depot_relative(variant.src())) {
        QORV_LOG_ERROR("Refusing regional file '%s' with variant '%s': not a name inside the depot\n",
                       regional.src().c_str(), variant.src().c_str());
        continue;
      }
      fs::path source = folder;
      source /= fs::path(variant.src());
      const bool met = pipeline_ && pipeline_->check_region_valid(region, variant.region());
      if (met) {
        QORV_LOG_INFO("One of region condition is met for current region (%s). Substituting '%s' with '%s'.\n",
                      region.c_str(), regional.src().c_str(), variant.src().c_str());
        fs::path target = folder;
        target /= fs::path(regional.src());
        std::error_code ec;
        fs::rename_no_follow(source, target, ec);
        if (ec) {
          QORV_LOG_ERROR(
              "Error occurred during moving region files (see details above). Error code: %d. Error message: '%s'.\n",
              ec.value(), fs::error_text(ec).c_str());
        }
      } else {
        std::error_code ec;
        fs::remove_all_no_follow(source, ec);
        if (ec) {
          QORV_LOG_ERROR("Cannot remove the unused regional file %s: %s\n", source.string().c_str(),
                         fs::error_text(ec).c_str());
        }
      }
    }
  }
  QORV_LOG_INFO("Finished processing regional files for %s...\n", depot.name().c_str());
}

std::set<std::string> installer::_install_files(const protocol::installer::Installer& section,
                                                const std::string& depot_folder,
                                                const std::vector<std::string>& file_groups,
                                                const placeholder_map& placeholders) {
  std::set<std::string> installed_groups;
  // Every destination and depot name is judged, and every source listed, before the first file is
  // written: a refused one leaves nothing of the step behind.
  std::vector<std::vector<depot_entry>> listed(static_cast<std::size_t>(section.files_size()));
  for (int i = 0; i < section.files_size(); ++i) {
    const auto& file = section.files(i);
    if (!is_selected(file, file_groups)) continue;
    const std::string target = file_target(file, depot_folder, placeholders);
    if (target.empty()) continue;
    if (!is_depot_relative(file.source()) || !is_fit_destination(fs::path(target))) {
      QORV_LOG_ERROR("Refusing file '%s' with destination '%s': unsafe path\n", file.source().c_str(), target.c_str());
      throw std::runtime_error("Unsafe path in file '" + file.source() + "' with destination '" + target + "'");
    }
    fs::path source(depot_folder);
    source /= fs::path(file.source());
    listed[static_cast<std::size_t>(i)] = depot_entries(source.string());
    for (const auto& entry : listed[static_cast<std::size_t>(i)]) {
      if (entry.type == fs::file_type::directory) continue;
      const std::string relative = relative_in_depot(depot_folder, entry.path);
      if (!is_depot_relative(relative)) {
        QORV_LOG_ERROR("Refusing depot entry '%s': not a name inside the depot\n", relative.c_str());
        throw std::runtime_error("Depot entry '" + relative + "' is not a name inside the depot");
      }
      const fs::path destination = entry_destination(fs::path(target), relative);
      if (!is_fit_destination(destination)) {
        QORV_LOG_ERROR("Refusing depot entry '%s': its destination is beyond the platform's limits\n",
                       relative.c_str());
        throw std::runtime_error("The destination of depot entry '" + relative + "' is beyond the platform's limits");
      }
    }
  }
  // The folders of both sides, each opened once while its entries are copied.
  folder_chain sources, destinations;
  for (int file_index = 0; file_index < section.files_size(); ++file_index) {
    const auto& file = section.files(file_index);
    if (file.source().empty() || file.destination().empty()) {
      QORV_LOG_ERROR("A file has no source and/or install destination\n");
      continue;
    }
    if (!is_selected(file, file_groups)) continue;
    if (!file.file_group().empty()) installed_groups.insert(file.file_group());
    const std::string target = file_target(file, depot_folder, placeholders);
    if (target.empty()) continue;
    const fs::path target_path(target);
    const auto relative_of = [&](const std::string& entry) { return relative_in_depot(depot_folder, entry); };
    const auto destination_of = [&](const std::string& relative) { return entry_destination(target_path, relative); };
    // A folder the destination lacks is journalled before it is made, so that a kill cannot leave
    // it unrecorded.
    const bool tracked = !file.disable_folder_tracking();
    std::unordered_set<std::string> present, announced;  // folders found there, folders journalled
    const folder_chain::maker make_folder = [&](int parent, const fs::path& folder, std::error_code& ec) {
      if (tracked && announced.count(folder.string()) == 0) journal_->note_folder(folder.string());
      bool made = false;
      fs::folder_handle opened = fs::create_folder_at(
          parent, folder.filename().string(),
          fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
              fs::perms::others_exec,
          made, ec);
      // A folder that was there already (made meanwhile) is not this installation's to remove.
      if (opened && made && tracked) _add_installed_folder(folder.string());
      return opened;
    };

    const std::vector<depot_entry>& entries = listed[static_cast<std::size_t>(file_index)];
    // Every file and staged copy is in the journal before it can exist: the names of the next
    // entries are written ahead, many in one write and one sync.
    std::vector<std::string> staged(entries.size());
    std::size_t journalled = 0;
    // The folders missing on the way to `folder`, outermost first, each named once; a link on the
    // way is left to the copy, which fails on it.
    const auto missing_on_the_way = [&](fs::path folder, std::vector<std::string>& out) {
      std::vector<std::string> missing;
      for (; folder.has_relative_path(); folder = folder.parent_path()) {
        const std::string text = folder.string();
        if (present.count(text) != 0 || announced.count(text) != 0) break;
        std::error_code ec;
        if (fs::open_folder_no_follow(folder, ec)) {
          present.insert(text);
          break;
        }
        // A folder named that is never made is never recorded either: only a link stops the walk.
        if (ec.value() == fs::kErrorReparsePointEncountered) return;
        missing.push_back(text);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        announced.insert(*it);
        out.push_back(*it);
      }
    };
    const auto journal_ahead = [&](std::size_t from) {
      std::vector<std::string> folders, batch, finals;
      std::size_t i = from;
      for (; i < entries.size() && batch.size() < kStagedPerJournalWrite; ++i) {
        if (entries[i].type == fs::file_type::directory) continue;
        const std::string relative = relative_of(entries[i].path);
        if (!is_depot_relative(relative)) break;  // refused when it is reached
        const fs::path final_path = destination_of(relative);
        const std::string final_name = final_path.string();
        if (tracked) missing_on_the_way(final_path.parent_path(), folders);
        staged[i] = detail::staged_name(final_name);
        batch.push_back(staged[i]);
        finals.push_back(final_name);
      }
      // One write and one sync for the lot, not one per folder.
      journal_->note_ahead(folders, batch, finals);
      journalled = i;
    };

    for (std::size_t index = 0; index < entries.size(); ++index) {
      const std::string& entry = entries[index].path;
      QORV_LOG_INFO("Checking... %s\n", entry.c_str());
      const fs::path entry_path(entry);
      const bool is_link = entries[index].type == fs::file_type::symlink;
      if (entries[index].type == fs::file_type::directory) continue;
      QORV_LOG_INFO("Installing %s\n", entry.c_str());
      const std::string relative = relative_of(entry);
      if (!is_depot_relative(relative)) {
        QORV_LOG_ERROR("Refusing depot entry '%s': not a name inside the depot\n", relative.c_str());
        throw std::runtime_error("Depot entry '" + relative + "' is not a name inside the depot");
      }
      const fs::path destination = destination_of(relative);
      const std::string destination_text = destination.string();
      QORV_LOG_INFO("Creating the directory tree required for: %s\n", destination_text.c_str());
      if (index >= journalled) journal_ahead(index);
      std::error_code ec;
      fs::path failed;
      // Opened element by element without following a link planted in its place or on its way.
      const int folder = destinations.open(destination.parent_path(), make_folder, failed, ec);
      if (folder < 0) copy_failed(entry_path, failed, ec);

      QORV_LOG_INFO("Copying %s => %s\n", entry.c_str(), destination_text.c_str());
      // Over a file already there, the new copy lands beside it and replaces it in one rename, so
      // that an update never leaves a half-written file and a file in use is replaced, not skipped.
      const fs::path staged_path(staged[index]);
      const std::string staged_leaf = staged_path.filename().string();
      if (is_link && !link_stays_in_depot(entry_path, depot_folder)) {
        QORV_LOG_ERROR("Refusing to install %s: a link whose target lies outside the depot\n", entry.c_str());
        throw fs::filesystem_error("Copy error: a link out of the depot", entry_path, destination,
                                   std::error_code(5, std::system_category()));
      }
      const int source_folder = sources.open(entry_path.parent_path(), nullptr, failed, ec);
      if (source_folder < 0) copy_failed(entry_path, failed, ec);
      const std::string source_name = entry_path.filename().string();
      // Writable by its owner, as the platform's installers leave their files.
      constexpr fs::perms kAdded = fs::perms::owner_write;
      // A new file appears whole under its name with no staged copy (nothing is left by a kill).
      if (!is_link &&
          fs::copy_file_new_at(source_folder, source_name, folder, destination.filename().string(), kAdded, ec)) {
        _add_installed_file(destination_text, file.register_library());
        continue;
      }
      if (ec) copy_failed(entry_path, destination, ec);
      // Neither the staged copy nor the rename goes through a link in the destination.
      if (is_link) {
        fs::copy_symlink_at(source_folder, source_name, folder, staged_leaf, ec);  // the link itself
      } else {
        fs::copy_file_at(source_folder, source_name, folder, staged_leaf, kAdded, ec);
      }
      if (!ec) fs::rename_at(folder, staged_leaf, folder, destination.filename().string(), ec);
      if (ec) {
        std::error_code ignored;
        fs::remove_file_at(folder, staged_leaf, ignored);
        copy_failed(entry_path, destination, ec);
      }
      _add_installed_file(destination_text, file.register_library());
    }
    if (file.source() == paths::get_shared_support_folder_name()) {
      const std::string excluded = target + "\\" + paths::get_shared_support_folder_name();
      if (_set_excluded_devices_path(excluded, target)) {
        QORV_LOG_INFO("Set Excluded Devices Folder Path %s\n", excluded.c_str());
      } else {
        QORV_LOG_ERROR("Failed to set Excluded Devices Folder Path %s\n", excluded.c_str());
      }
    }
  }
  return installed_groups;
}

void installer::_rebuild_record_indexes() {
  file_index_.clear();
  folder_index_.clear();
  for (int i = 0; i < installation_.files_size(); ++i) file_index_.emplace(installation_.files(i).sha256(), i);
  for (const auto& folder : installation_.folders()) folder_index_.insert(folder.path());
  indexed_files_ = installation_.files_size();
  indexed_folders_ = installation_.folders_size();
}

void installer::_add_installed_file(const std::string& path, bool register_library) {
  if (indexed_files_ != installation_.files_size() || indexed_folders_ != installation_.folders_size()) {
    _rebuild_record_indexes();
  }
  const std::string digest = util::sha256_hex(path);
  const auto it = file_index_.find(digest);
  if (it != file_index_.end()) {
    installation_.mutable_files(it->second)->set_register_library(register_library);
    return;
  }
  auto* record = installation_.add_files();
  record->set_path(path);
  record->set_sha256(digest);
  record->set_register_library(register_library);
  file_index_.emplace(digest, installation_.files_size() - 1);
  indexed_files_ = installation_.files_size();
}

void installer::_add_installed_folder(const std::string& path) {
  if (indexed_files_ != installation_.files_size() || indexed_folders_ != installation_.folders_size()) {
    _rebuild_record_indexes();
  }
  if (!folder_index_.insert(path).second) return;
  installation_.add_folders()->set_path(path);
  indexed_folders_ = installation_.folders_size();
}

}  // namespace qorv::installer
