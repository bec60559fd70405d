#pragma once
// Replaces a small state file as a whole: a reader finds the old or the new content, never a torn
// or missing file. The state file's folder is made where missing and opened without following
// anything on the way (a link there fails the write); the new content goes to the file layer's
// temporary file beside the target ("<name>.<12 hex digits>", made exclusively, so no other
// writer, process or planted name shares it); optionally the current file, when it is a regular
// file, is copied to "<name>.backup" (appended to the whole name, so "a.json" and "a.dat" never
// share one; replaced as a whole, so a writer killed while copying leaves the previous backup);
// then the temporary is renamed over the target. Whatever stands at the target or the backup's
// name is replaced, never written through or read through; a service refuses to replace a link at
// the target. A reader also recovers from a backup an older version named with the extension
// replaced ("a.backup"). One writer object serialises its own writes; two writers (or processes)
// on one file each write their own temporary, and the last rename wins, whole.
//
//   auto writer = std::make_shared<synchronized_file_writer>("C:\\ProgramData\\x\\state.json");
//   bool backup = true;
//   if (writer->write(json_text, backup, is_json) != 0) ...;
//   std::string text = synchronized_file_writer::read(path, backup, is_json, {});

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "utils/threading/util_rw_lock.h"

namespace qorv::util::file {

class synchronized_file_writer {
 public:
  using validator = std::function<bool(std::string)>;
  using callback = std::function<void()>;

  explicit synchronized_file_writer(std::string path);

  // The most a state file holds: longer content is never written, and a longer file is never read.
  static constexpr std::uint64_t kReadLimit = std::uint64_t{1} << 20;

  // 0 written; 1 not written and less than 1 MiB free on the target's volume; 2 not written for
  // another reason (the validator refused, content longer than kReadLimit, a link on the way, or
  // writing failed with space to spare). A failed backup or rename (a service's refusal of a link
  // at the target included) throws qorv::filesystem::filesystem_error; the target then still holds
  // its old content.
  std::uint8_t write(const std::string& content, bool& keep_backup, validator validate);

  // The file's content when it exists and the validator (when set) accepts it; else, with
  // `use_backup`, the backup's (and `on_backup` is called); else "". Nothing at the path or on
  // the way is followed. A file that stands at the path but cannot be read (below) reads "" too,
  // with an error line: callers that write what they read use the form with an error code.
  static std::string read(const std::string& path, bool& use_backup, validator validate, callback on_backup);

  // The same, telling a file that cannot be read from a missing one: "" with `ec` set when the
  // file, or a backup it falls back to, stands at its name but cannot be read: a link (there or
  // on the way), a FIFO, a device or a folder, a file this user may not read, one longer than
  // kReadLimit or one whose read fails. The backup is never read in place of a file that cannot be
  // read (it may be older). `ec` clear with "" when neither is there or acceptable.
  static std::string read(const std::string& path, bool& use_backup, validator validate, callback on_backup,
                          std::error_code& ec);

 private:
  std::string path_;
  rw_lock lock_;
  bool as_service_;
};

}  // namespace qorv::util::file
