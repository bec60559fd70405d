#pragma once
// The folders one file step works in, each opened once and handed down. Internal to the installer
// library.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystem/file_status.h"
#include "filesystem/no_follow.h"
#include "filesystem/path.h"

namespace qorv::installer::detail {

// A folder is opened from the deepest folder held on its way, one element at a time, nothing on the
// way followed, and held for the rest of the step: each folder is opened once per step, and one
// renamed or swapped meanwhile is not looked up again by its path. Past kHeldFolders, the folders
// that no entry from the current one on was found to need are closed: a step's entries come in
// listing order (a folder's contents after it, depth first), so those are seldom needed again.
//
// Owned by one file step, on its thread. `entry` numbers the step's entries in the order copied.
class opened_folders {
 public:
  // Folders found strictly below one of `guarded_roots` (installation_roots.h) are taken only when
  // private: one another user owns or may write to is refused with 5 (access denied), nothing
  // written into it and nothing below it opened.
  explicit opened_folders(std::vector<std::string> guarded_roots = {}) : guarded_roots_(std::move(guarded_roots)) {}

  // How missing folders are made: `before` is called with each one's path first (the journal
  // line), `made` gets those that were made here (not found there meanwhile).
  struct maker {
    filesystem::perms prms;
    std::function<void(const filesystem::path&)> before;
    std::vector<filesystem::path> made;
  };

  // The folder `folder`, needed until `entry`; with `make`, its missing folders are made. Nullptr,
  // `ec` set, when it cannot be had (kErrorReparsePointEncountered for a link on the way).
  const filesystem::folder_handle* open(const filesystem::path& folder, std::size_t entry, maker* make,
                                        std::error_code& ec);
  // open() of the folder of `file` (a path's text, its folder and name): asked for the folder of
  // the last call's file again, as a step's files mostly are, it answers from the folders it
  // walked then, with no path taken apart or looked up.
  const filesystem::folder_handle* open_folder_of(const std::string& file, std::size_t entry, maker* make,
                                                  std::error_code& ec);
  // Appends to `missing` the folders on the way to `folder` that are not there and not in
  // `announced` (outermost first), holding those there for `entry`; below one in `announced`
  // nothing is looked at. False, nothing appended, when a link or a refused folder stands on the way
  // (`stopped`, when given, then kErrorReparsePointEncountered or 5, access denied).
  bool missing_on_way(const filesystem::path& folder, std::size_t entry,
                      const std::unordered_set<std::string>& announced, std::vector<std::string>& missing,
                      std::error_code* stopped = nullptr);
  // missing_on_way() for the folder of `file`, answered as open_folder_of() is for the same folder
  // as the last call's.
  bool missing_on_way_of(const std::string& file, std::size_t entry, const std::unordered_set<std::string>& announced,
                         std::vector<std::string>& missing);
  // Past kHeldFolders, closes the folders that no entry from `entry` on was found to need.
  void release_unneeded(std::size_t entry);
  // Whether `name` is known to be free in the held folder `folder` without reading the folder: this
  // object made it (nobody else may add a name there) and every name put in it since was noted
  // (placed(), the folders made here), all of plain ASCII, none equal to `name` but for the case of
  // its letters. False says nothing: the caller looks the name up as any name is.
  bool known_free(const filesystem::folder_handle& folder, const std::string& name) const;
  // Notes `name` put in the held folder `folder` (a file or a link; a folder made here is noted).
  void placed(const filesystem::folder_handle& folder, const std::string& name);
  std::size_t held() const { return held_.size(); }

  // Folders held before unneeded ones are closed: well below the descriptors a process may have.
  static constexpr std::size_t kHeldFolders = 128;

 private:
  // The names of a folder this object made (at `key`), folded as the platform's look-up folds ASCII
  // letters. Past the first name beyond ASCII (which the platform folds by its own tables), or once
  // the folder may have been reached by another spelling, they are no longer all known.
  struct made_names {
    std::string key;
    std::unordered_set<std::string> folded;
    bool all_known = true;
  };
  struct held_folder {
    filesystem::folder_handle handle;
    std::size_t needed_until = 0;
  };
  // The folder `key` just held as `folder`, made here when `fresh`: linked to its names when this
  // object made it.
  void note_made(const std::string& key, const filesystem::folder_handle& folder, bool fresh);
  // The held folder `key` (a root or one element below `parent`), opened when not held: nullptr
  // with `ec` set when it cannot be opened.
  held_folder* at(const std::string& key, held_folder* parent, const std::string& name, std::size_t entry,
                  std::error_code& ec);

  // Whether `folder`, found at `key`, may be used (the guarded roots' rule); logs a refusal.
  bool trusted(const std::string& key, const filesystem::folder_handle& folder, std::error_code& ec) const;
  bool walk_missing(const filesystem::path& folder, std::size_t entry, const std::unordered_set<std::string>& announced,
                    std::vector<std::string>& missing, std::error_code* stopped = nullptr);

  // The last walk of a kind: the folder text it was asked for (the part of a file's text before
  // its name), the held folders it went through, outermost first, and for missing_on_way the
  // folders it found missing. Valid while no held folder is closed.
  struct last_walk {
    bool valid = false;
    std::string key;
    std::vector<held_folder*> through;
    std::vector<std::string> missing;
    bool matches(std::string_view folder) const { return valid && key == folder; }
    void reached(std::size_t entry) const;
  };

  const std::vector<std::string> guarded_roots_;
  std::unordered_map<std::string, held_folder> held_;  // by path; nodes stay put as it grows
  // The folders this object made, by their paths folded, and those of them held, by descriptor.
  std::unordered_map<std::string, made_names> made_;
  std::unordered_map<int, made_names*> made_held_;
  std::vector<held_folder*>* walked_ = nullptr;  // where a walk notes the held folders it passes
  last_walk opened_, looked_;
};

}  // namespace qorv::installer::detail
