#pragma once
// File operations of the logging library: pack log folders into one zip archive, copy a file or
// the files of a folder, remove a file or a folder tree, empty a folder. No state; any thread.
// A privileged process runs them on folders a user may write to: each folder is opened with
// nothing on its way followed and every read, copy, write and removal acts on names in the opened
// folder; a file is written under a new random name and renamed onto its own, so a link planted
// at a name is replaced or removed itself, never followed. Ordinary file-system failures are
// logged and the operation goes on or returns.

#include <string>
#include <vector>

#include "filesystem/path.h"

namespace qorv::logging {

class LoggingHelper {
 public:
  // Every non-empty regular file below each folder (UTF-8 paths) goes into one archive, named
  // relative to its folder; of names that differ only in ASCII case the first met wins. Missing
  // folders, files, links and junctions in the list add nothing, and so do files over 256 MiB and
  // what lies more than 32 folders deep. True when the archive was written.
  static bool ArchiveLogs(const std::vector<std::string>& folders, const std::string& archivePath);
  // Copies one regular file (not a link), replacing an existing target.
  static void CopyFileTo(const qorv::filesystem::path& source, const qorv::filesystem::path& target);
  // Copies the regular files directly inside `source` into the existing folder `destination`.
  static void CopyFilesTo(const qorv::filesystem::path& source, const qorv::filesystem::path& destination);
  // Removes a link or junction itself, or a file or folder with everything below it.
  static void RemoveFSItem(const std::string& path);
  // Removes everything inside a folder and leaves the folder; a link is removed itself. Anything
  // else that is no folder throws qorv::filesystem::filesystem_error.
  static void ClearFolder(const std::string& path);
  // The same, leaving the entries named in `keep` (full paths, compared as written) in place.
  static void ClearFolder(const std::string& path, const std::vector<qorv::filesystem::path>& keep);
};

}  // namespace qorv::logging
