#pragma once
// Process dumps for crash reporting: a mini-dump of this process packed with the component's
// metadata file, the high-CPU log archive and the in-memory log into one zip archive per tag in
// the diagnostic temporary folder. Runs on the calling thread; nothing is kept between calls.
//
// The diagnostic folder lies in the shared temporary folder under a fixed name: it is used only as
// a folder nobody but this process's user (or root) may write, opened once per call and acted on
// through that opened folder; whatever another user put at its name first is moved aside. Pruning
// removes only the files these functions name.

#include <string>
#include <vector>

#include "filesystem/path.h"

namespace qorv::util::platform {

// Writes a mini-dump of this process to `path` (UTF-8). False, after an error line, when it was not.
bool write_current_process_dump_into_file(const std::string& path);

// origin "backend", "updater" or "voice" (compared whole, case-sensitive). With `prune`, dump
// folder files older than an hour go first. The inputs are removed only once the archive is on
// disk. False for an empty or unknown origin, a dump folder that cannot be made private, and an
// archive that was not written. Never throws.
bool create_sentry_dump(const std::string& origin, const std::string& tag, bool prune);

// Removes the dump folder's dump, metadata, log and archive files (all of them, or with
// `older_only` those last written an hour ago or more). Other files and folders stay; a dump
// folder that is not private (see above) is left as it is.
void delete_sentry_dump(bool older_only);

// Zips the regular files of `files` (entry names relative to `base` when it is not empty) into
// `archive`, replacing it. True when the archive was written; false, with nothing written and an
// error line, when an entry is refused (two files under one name) or a regular file cannot be read
// whole (no permission, a failing read, more than 256 MiB; a link is not followed). A file-system
// error of the regular-file test is thrown.
bool write_zip_archive(const std::vector<qorv::filesystem::path>& files, const std::string& archive,
                       const std::string& base);

}  // namespace qorv::util::platform
