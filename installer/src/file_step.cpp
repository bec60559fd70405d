// The file step of a depot installation: entries judged, then copied through opened folders.
#include "file_step.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "filesystem/directory_iterator.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/name_rules.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "filesystem/temporary_file.h"
#include "installation_journal.h"
#include "installation_roots.h"
#include "opened_folders.h"
#include "path_elements.h"
#include "utils/log.h"

namespace qorv::installer::detail {

namespace fs = qorv::filesystem;

namespace {

// Staged names journalled in one write; a kill leaves at most this many names that the replay
// finds missing.
constexpr std::size_t kStagedPerJournalWrite = 256;
// Folders held open, with those of the entries journalled ahead: a batch ends early rather than
// hold more.
constexpr std::size_t kFoldersHeldAhead = 2 * opened_folders::kHeldFolders;

// Folders the step makes, and what it adds to the bits of every file it copies: writable by its
// owner, as the platform's installers leave their files.
constexpr fs::perms kFolderPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kAddedFilePerms = fs::perms::owner_write;

// A name inside the depot folder: the rule of every name joined to a folder of ours.
bool is_depot_relative(const std::string& name) { return fs::is_contained_name(name); }

// What a depot source names, as util::list_directory lists it (the source itself when it is a file
// or a link, else everything below it, folders before their contents).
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

// The path of a depot entry relative to the depot folder.
std::string relative_in_depot(const std::string& depot_folder, const std::string& entry) {
  std::size_t cut = depot_folder.size();
  while (cut < entry.size() && is_separator(entry[cut])) ++cut;
  return entry.substr(cut);
}

// relative_in_depot for an entry about to be judged or copied: one that is no name inside the
// depot fails the step.
std::string checked_relative_in_depot(const std::string& depot_folder, const std::string& entry) {
  std::string relative = relative_in_depot(depot_folder, entry);
  if (!is_depot_relative(relative)) {
    QORV_LOG_ERROR("Refusing depot entry '%s': not a name inside the depot\n", relative.c_str());
    throw std::runtime_error("Depot entry '" + relative + "' is not a name inside the depot");
  }
  return relative;
}

// Where the depot entries of a file entry go: into the target when the target names a folder, else
// to the target itself. The target is taken apart once; each entry's destination is then its text
// joined as the path's grammar joins a name inside the depot (a backslash between them unless the
// target ends in a separator).
class entry_destinations {
 public:
  explicit entry_destinations(const std::string& target)
      : target_(fs::path(target).string()), into_(target_names_folder(target)) {
    if (into_ && !target_.empty() && !is_separator(target_.back())) target_ += '\\';
  }
  std::string of(const std::string& relative) const { return into_ ? target_ + relative : target_; }

 private:
  std::string target_;
  bool into_ = true;
};

// The name a path's text ends in, and the text before it.
std::string leaf_of(const std::string& path) {
  const std::size_t cut = last_separator(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}
std::string_view folder_text_of(const std::string& path) {
  const std::size_t cut = last_separator(path);
  return std::string_view(path).substr(0, cut == std::string::npos ? 0 : cut);
}

// Puts the depot entry `source` (a file or a link, in the opened `source_folder`) at `destination`
// in the opened `folder`, never through a link there. A new file appears whole under its name with
// no staged copy (nothing is left by a kill). Over a file already there, the new copy is made as
// the temporary `staged` (the name journalled for it) and kept onto it in one rename, so that an
// update never leaves a half-written file and a file in use is replaced, not skipped.
void place_entry(const std::string& source, const fs::folder_handle& source_folder, bool is_link,
                 const fs::folder_handle& folder, const std::string& destination, const std::string& staged) {
  const std::string source_name = leaf_of(source);
  const std::string name = leaf_of(destination);
  std::error_code ec;
  if (!is_link && source_folder.copy_file_new(source_name, folder, name, kAddedFilePerms, ec)) return;
  if (ec) copy_failed(source, destination, ec);
  fs::temporary_file copy = fs::temporary_file::copy_of(source_folder, source_name, is_link, folder, name,
                                                        leaf_of(staged), kAddedFilePerms, ec);
  if (!copy || !copy.keep(ec)) copy_failed(source, destination, ec);
}

}  // namespace

bool target_names_folder(const std::string& target) {
  const std::string extension = fs::path(target).extension().string();
  return extension.empty() || extension == ".app";
}

// The copy of one file entry: its files in listing order, the journal written ahead of them, the
// folders of both sides taken from the step's opened folders.
class file_step::entry_copy {
 public:
  entry_copy(file_step& step, const planned_file& planned)
      : step_(step),
        planned_(planned),
        target_(planned.target),
        tracked_(!planned.file->disable_folder_tracking()),
        first_(step.entries_),
        staged_(planned.entries.size()),
        in_place_(planned.entries.size(), false),
        info_(utils::log::enabled(utils::log::info)) {}

  void run() {
    for (std::size_t index = 0; index < planned_.entries.size(); ++index) {
      if (info_) QORV_LOG_INFO("Checking... %s\n", planned_.entries[index].path.c_str());
      if (planned_.entries[index].type != fs::file_type::directory) copy_entry(index);
    }
    step_.entries_ += planned_.entries.size();
  }

 private:
  void copy_entry(std::size_t index) {
    const depot_entry& entry = planned_.entries[index];
    const bool is_link = entry.type == fs::file_type::symlink;
    if (info_) QORV_LOG_INFO("Installing %s\n", entry.path.c_str());
    const std::string& destination = entry.destination;
    if (info_) QORV_LOG_INFO("Creating the directory tree required for: %s\n", destination.c_str());
    if (index >= journalled_) journal_ahead(index);
    const fs::folder_handle& folder = destination_folder(destination, index, entry.path);
    if (info_) QORV_LOG_INFO("Copying %s => %s\n", entry.path.c_str(), destination.c_str());
    if (is_link && !link_stays_in_depot(fs::path(entry.path), step_.depot_folder_)) {
      QORV_LOG_ERROR("Refusing to install %s: a link whose target lies outside the depot\n", entry.path.c_str());
      throw fs::filesystem_error("Copy error: a link out of the depot", fs::path(entry.path), fs::path(destination),
                                 qorv::filesystem::platform_error(5));
    }
    const fs::folder_handle& from = source_folder(entry.path, index);
    if (!in_place_[index] || !write_in_place(index, from, folder)) {
      place_entry(entry.path, from, is_link, folder, destination, staged_[index]);
    }
    step_.destinations_.placed(folder, leaf_of(destination));
    step_.records_.file(destination, planned_.file->register_library());
  }

  // A file journalled to be written in place is, when its folder is one this step made and the
  // record does not hold it yet (the next run removes such a file unless the record holds it).
  // False when it is not: then its staged copy and its name are journalled, for place_entry.
  bool write_in_place(std::size_t index, const fs::folder_handle& source_folder, const fs::folder_handle& folder) {
    const depot_entry& entry = planned_.entries[index];
    const std::string& destination = entry.destination;
    if (step_.made_parents_.find(folder_text_of(destination)) != step_.made_parents_.end() &&
        !step_.records_.holds(destination)) {
      std::error_code ec;
      const std::string name = leaf_of(destination);
      // In a folder the step made, the names it put there are all there is: no need to read it for
      // one spelt otherwise.
      const bool copied = step_.destinations_.known_free(folder, name)
                              ? source_folder.copy_file_in_new_folder(leaf_of(entry.path), folder, name, kAddedFilePerms, ec)
                              : source_folder.copy_file_in_place(leaf_of(entry.path), folder, name, kAddedFilePerms, ec);
      if (copied) return true;
      if (ec) copy_failed(fs::path(entry.path), fs::path(destination), ec);
    }
    staged_[index] = staged_name(destination);
    step_.journal_.note_ahead({}, {&staged_[index]}, {&destination});
    return false;
  }

  // Every file and staged copy is in the journal before it can exist: the names of the entries
  // from `from` on, and the folders missing on their way, are written ahead, many in one write and
  // one sync.
  void journal_ahead(std::size_t from) {
    const std::vector<depot_entry>& entries = planned_.entries;
    folders_.clear();
    staged_names_.clear();
    finals_.clear();
    in_place_names_.clear();
    std::size_t i = from;
    for (; i < entries.size() && staged_names_.size() + in_place_names_.size() < kStagedPerJournalWrite &&
           step_.destinations_.held() < kFoldersHeldAhead;
         ++i) {
      if (entries[i].type == fs::file_type::directory) continue;
      const std::string& final_name = entries[i].destination;
      const bool new_folder = tracked_ && announce_missing_folders(final_name, first_ + i, folders_);
      // Nothing reads a folder the installation makes before it ends: a file there is written
      // under its name, no staged copy and no link of an unnamed one.
      in_place_[i] = new_folder && entries[i].type == fs::file_type::regular;
      if (in_place_[i]) {
        in_place_names_.push_back(&final_name);
        continue;
      }
      staged_[i] = staged_name(final_name);
      staged_names_.push_back(&staged_[i]);
      finals_.push_back(&final_name);
    }
    step_.journal_.note_ahead(folders_, staged_names_, finals_, in_place_names_);
    journalled_ = i;
  }

  // Adds the folders missing on the way to the folder of `file` to `out`, outermost first, each
  // named once, holding those there for entry `entry`; a link on the way is left to the copy,
  // which fails on it. True when the folder of `file` is missing (now or when journalled before).
  bool announce_missing_folders(const std::string& file, std::size_t entry, std::vector<std::string>& out) {
    const std::size_t before = out.size();
    if (!step_.destinations_.missing_on_way_of(file, entry, step_.announced_, out)) return false;
    for (std::size_t k = before; k < out.size(); ++k) step_.announced_.insert(out[k]);
    // Below a missing folder every folder is missing: the file's own among those just found.
    const std::string_view folder = folder_text_of(file);
    if (out.size() > before) return step_.missing_parents_.emplace(folder), true;
    return step_.missing_parents_.find(folder) != step_.missing_parents_.end();
  }

  // The folder of the destination `file`, each folder on the way taken from the step's opened
  // folders or opened (nothing followed); a missing one is journalled (unless announced ahead)
  // before it is made, and recorded once made.
  const fs::folder_handle& destination_folder(const std::string& file, std::size_t index, const std::string& source) {
    make_.made.clear();
    std::error_code ec;
    const fs::folder_handle* opened = step_.destinations_.open_folder_of(file, first_ + index, &make_, ec);
    step_.destinations_.release_unneeded(first_ + index);  // what earlier entries alone needed
    // A folder that was there already (made meanwhile) is not ours to remove.
    if (tracked_) {
      for (const fs::path& one : make_.made) step_.records_.folder(one.string());
    }
    if (opened == nullptr) copy_failed(source, fs::path(file).parent_path(), ec);
    if (!make_.made.empty() && make_.made.back() == fs::path(file).parent_path())
      step_.made_parents_.emplace(folder_text_of(file));
    return *opened;
  }

  const fs::folder_handle& source_folder(const std::string& source, std::size_t index) {
    std::error_code ec;
    const fs::folder_handle* opened = step_.sources_.open_folder_of(source, first_ + index, nullptr, ec);
    step_.sources_.release_unneeded(first_ + index);
    if (opened == nullptr) copy_failed(source, fs::path(source).parent_path(), ec);
    return *opened;
  }

  file_step& step_;
  const planned_file& planned_;
  const fs::path target_;
  const bool tracked_;       // the folders it makes are recorded
  const std::size_t first_;  // the step's number of this entry's first file
  std::vector<std::string> staged_;  // by entry, once journalled
  std::vector<bool> in_place_;       // by entry, journalled to be written in place
  // Whether the lines of each file are written, asked once an entry rather than four times a file.
  const bool info_;
  std::size_t journalled_ = 0;       // entries before this one are journalled
  // One journal write's names, kept for the next.
  std::vector<std::string> folders_;
  std::vector<const std::string*> staged_names_, finals_, in_place_names_;
  opened_folders::maker make_{kFolderPerms, [this](const fs::path& missing) {
    if (!tracked_) return;
    const std::string text = missing.string();
    if (step_.announced_.count(text) == 0) step_.journal_.note_folder(text);
  }, {}};
};

file_step::file_step(installation_journal& journal, std::string depot_folder, file_step_records records)
    : journal_(journal),
      depot_folder_(std::move(depot_folder)),
      records_(std::move(records)),
      destinations_(machine_roots()) {}

std::vector<planned_file> file_step::plan(const std::vector<resolved_file>& files) const {
  std::vector<planned_file> planned(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    planned_file& one = planned[i];
    const resolved_file& resolved = files[i];
    const auto& file = resolved.file;
    one.file = &file;
    one.selected = resolved.selected;
    one.target = resolved.target;
    if (one.target.empty()) continue;
    // The source and the target were judged with the section; what the source names is known now,
    // after the regional variants were put in place.
    fs::path source(depot_folder_);
    source /= fs::path(file.source());
    one.entries = depot_entries(source.string());
    const entry_destinations destinations(one.target);
    for (auto& entry : one.entries) {
      if (entry.type == fs::file_type::directory) continue;
      const std::string relative = checked_relative_in_depot(depot_folder_, entry.path);
      entry.destination = destinations.of(relative);
      // Absolute and of plain names below its root as the target and the name are (both judged).
      if (!fs::fits_path_limits(entry.destination)) {
        QORV_LOG_ERROR("Refusing depot entry '%s': its destination is beyond the platform's limits\n",
                       relative.c_str());
        throw std::runtime_error("The destination of depot entry '" + relative + "' is beyond the platform's limits");
      }
    }
  }
  return planned;
}

void file_step::copy(const planned_file& planned) { entry_copy(*this, planned).run(); }

}  // namespace qorv::installer::detail
