#pragma once
// The feature-flag store and its two loaders. A flag is a named on/off switch asked by name with
// a default of the caller's own. Start-up creates the store and fills it from "qorv_features.cfg"
// (looked for from the executable's folder up to the root, the file nearer the root winning) and
// then from the "featureFlags" array of "features_cache.json", which can only switch flags on.
//
// The store is a process-wide singleton: created at start-up, reset at shutdown. Every operation
// takes the store's mutex for its whole run, so any thread may ask once the store exists.
//
// A flag file that a user other than root and the process's own user could change (owned by
// another user, or writable by group or others) is ignored with an error line: it would let that
// user steer a process that runs elevated.

#include <istream>
#include <map>
#include <mutex>
#include <string>

#include "util/non_copyable.h"
#include "util/singleton.h"

namespace qorv::util::feature_flags {

class features : public qorv::util::singleton<features> {
 public:
  features() = default;
  ~features() override = default;

  // Stores the value; a later call overwrites an earlier one.
  void set(const std::string& name, bool value);
  // A copy of the whole table.
  std::map<std::string, bool> snapshot() const;
  // Whether a file set the name, whatever its value.
  bool contains(const std::string& name) const;
  // The stored value, or `default_value` for a name no file set (which is not added).
  bool is_enabled(const std::string& name, bool default_value) const;

 private:
  std::map<std::string, bool> flags_;
  mutable std::mutex mutex_;
};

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

}  // namespace json_loader

}  // namespace qorv::util::feature_flags
