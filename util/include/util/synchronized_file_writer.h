#pragma once
// Replaces a small state file as a whole: a reader finds the old or the new content, never a torn
// or missing file. The new content goes to "<name>.temp" (appended to the whole name, so "a.json"
// and "a.dat" never share one), optionally the current file is copied to "<name>.backup" (which is
// itself replaced as a whole, so a writer killed while copying leaves the previous backup), then
// the temporary file is renamed over the target. Both are written under a random name and renamed
// into place, so a link planted at either name is replaced, never written through; a service
// renames with safe_rename. A reader also recovers from a backup an older version named with the
// extension replaced ("a.backup"). One writer object serialises its own writes; two writers (or
// processes) on one file share the temporary and backup names and are not guarded against each
// other.
//
//   auto writer = std::make_shared<synchronized_file_writer>("C:\\ProgramData\\x\\state.json");
//   bool backup = true;
//   if (writer->write(json_text, backup, is_json) != 0) ...;
//   std::string text = synchronized_file_writer::read(path, backup, is_json, {});

#include <cstdint>
#include <functional>
#include <string>

#include "util/rw_lock.h"

namespace qorv::util::file {

class synchronized_file_writer {
 public:
  using validator = std::function<bool(std::string)>;
  using callback = std::function<void()>;

  explicit synchronized_file_writer(std::string path);

  // 0 written; 1 not written and less than 1 MiB free on the target's volume; 2 not written for
  // another reason (the validator refused, or writing failed with space to spare). A failed
  // rename throws qorv::filesystem::filesystem_error; the target then still holds its old content.
  std::uint8_t write(const std::string& content, bool& keep_backup, validator validate);

  // The file's content when it exists and the validator (when set) accepts it; else, with
  // `use_backup`, the backup's (and `on_backup` is called); else "".
  static std::string read(const std::string& path, bool& use_backup, validator validate, callback on_backup);

 private:
  void rename(const std::string& source, const std::string& destination);

  std::string path_;
  rw_lock lock_;
  bool as_service_;
};

}  // namespace qorv::util::file
