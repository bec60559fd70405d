#pragma once
// The file step of a depot installation: the selected file entries of a resolved section (judged
// with it) have their sources listed and each listed name judged before anything is written, then
// each entry's files are copied into place through opened folders and recorded. Internal to the
// installer library.

#include <functional>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common_protocol/installer.pb.h"
#include "filesystem/file_status.h"
#include "installer/resolved_section.h"
#include "opened_folders.h"

namespace qorv::installer::detail {

class installation_journal;

// A name below a depot source, with the type its listing saw (links not followed), so that no
// entry is looked at again by path.
struct depot_entry {
  std::string path;
  filesystem::file_type type;
  std::string destination = {};  // where a file or link goes, judged fit (empty for a folder)
};

// Whether the files of an entry with the destination `target` go into it (no extension, or ".app"),
// rather than to the target itself.
bool target_names_folder(const std::string& target);

// One file entry of the section as judged before the first file is written.
struct planned_file {
  const protocol::installer::Installer_File* file = nullptr;
  bool selected = false;            // it names both ends and its group, if any, is asked for
  std::string target;               // empty: the placeholder it depends on is missing, so it is skipped
  std::vector<depot_entry> entries;  // what its source names, folders before their contents
};

// Where the step records what it made: the installation record, and whether it holds a file.
struct file_step_records {
  std::function<void(const std::string& path, bool register_library)> file;
  std::function<void(const std::string& folder)> folder;
  std::function<bool(const std::string& path)> holds;
};

// One depot's file step, on the installer's thread. Every folder of the step, on either side, is
// opened once (opened_folders) and the copies act on names inside the opened folders.
class file_step {
 public:
  file_step(installation_journal& journal, std::string depot_folder, file_step_records records);

  // Every file entry of the section in order, as `files` resolved them. What each selected entry's
  // source names is listed here and each listed name judged, so that a refused one (thrown) leaves
  // nothing of the step behind.
  std::vector<planned_file> plan(const std::vector<resolved_file>& files) const;

  // Copies the files of a selected entry with a target into place and records them; throws on the
  // first that fails.
  void copy(const planned_file& planned);

 private:
  class entry_copy;

  installation_journal& journal_;
  const std::string depot_folder_;
  const file_step_records records_;
  opened_folders destinations_;  // below the machine's roots, private folders only
  opened_folders sources_;
  std::unordered_set<std::string> announced_;  // folders journalled before they were made
  // By the text of a file's folder (its destination before the name): folders journalled as
  // missing, and those this step made. Looked up by a view of the file's text, not a copy.
  struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_set<std::string, text_hash, std::equal_to<>> missing_parents_, made_parents_;
  std::size_t entries_ = 0;                    // the entries of the copies before this one
};

}  // namespace qorv::installer::detail
