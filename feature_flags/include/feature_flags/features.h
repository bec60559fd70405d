#pragma once
// The feature-flag store: named on/off switches asked by name with a default of the caller's own.
// A library of its own below logging, crash reporting and util, so that each may ask a flag without
// depending on the others; the loaders that fill it from files are in qorv_util/feature_flags_loader.h.
//
// The store is a process-wide singleton: created at start-up, reset at shutdown. Every operation
// takes the store's mutex for its whole run, so any thread may ask once the store exists.

#include <map>
#include <mutex>
#include <string>

#include "utils/object_oriented/util_non_copyable.h"
#include "utils/object_oriented/util_singleton.h"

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

  // A flag file of the process's own (one only root or this user can have written) was there but
  // could not be taken: unreadable, over its bound, not parsed. What it would have switched is
  // unknown, so a caller that chooses by whether a flag is known must not take its absence for
  // "never set" and ask another source in its place. Stays until the store is reset.
  void note_unreadable_file();
  bool any_unreadable_file() const;

 private:
  std::map<std::string, bool> flags_;
  bool unreadable_file_ = false;
  mutable std::mutex mutex_;
};

}  // namespace qorv::util::feature_flags
