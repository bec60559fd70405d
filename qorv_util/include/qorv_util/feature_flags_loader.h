#pragma once
// The two loaders of the feature-flag store (feature_flags/features.h, included here). Start-up
// creates the store and fills it from "qorv_features.cfg" (looked for from the executable's folder
// up to the root, the file nearer the root winning) and then from the "featureFlags" array of
// "features_cache.json", which can only switch flags on.
//
// A flag file that a user other than root and the process's own user could have written or put at
// its name (filesystem/open_files.h, read_owned_file: owned by another user, writable by group or
// others, a link, a second name of a file, a FIFO, in a folder someone else may change) or that
// is larger than 1 MiB is ignored with an error line: it would let that user steer a process that
// runs elevated, or read a file of root's into the log. A file that does not parse is logged with
// its name, size and the parser's error number and byte, never with its bytes.
//
// A refused file sets nothing and is left as it is; what earlier files set stays. A file of the
// process's own that is there and cannot be taken (through the opened data folder: anything but a
// missing one, a file whose bytes another user could have written among them; by path: one that
// could not be read, or did not parse) is noted in the store
// (features::any_unreadable_file), so that its flags count as unknown rather than unset.

#include <istream>
#include <string>

#include "feature_flags/features.h"
#include "filesystem/no_follow.h"

namespace qorv::util::feature_flags {

namespace list_loader {

// Looks `file_name` up from the running executable's folder upwards.
void load(const std::string& file_name);
// Loads `file_name` in `folder` and, with `recurse`, in every folder above it up to the root.
// A folder that is not absolute is ignored.
void load_path(const std::string& file_name, const std::string& folder, bool recurse);
// Applies every "name = value" line of the stream to the store.
void parse_lines(std::istream& lines);
// Splits one flag line into its name and value word; false when the line is not a flag line.
bool match_line(const std::string& line, std::string& name, std::string& value);
// True for "true", "1", "yes", "on" in any case.
bool parse_value(const std::string& text);

}  // namespace list_loader

namespace json_loader {

// Switches on every name listed in the "featureFlags" array of the JSON file at `path`.
void load(const std::string& path);
// The same for the file `name` of the opened `folder` (the product's data folder as a privileged
// process opened it at its start: nothing another user made at its name), `shown` naming it in log
// lines: never through a link or a FIFO, nothing but a regular file, at most 1 MiB.
void load(const qorv::filesystem::folder_handle& folder, const std::string& name, const std::string& shown);

}  // namespace json_loader

}  // namespace qorv::util::feature_flags
