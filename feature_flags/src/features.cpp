// The feature-flag store: named on/off switches asked by name with the caller's default.
#include "feature_flags/features.h"

namespace qorv::util::feature_flags {

void features::set(const std::string& name, bool value) {
  std::lock_guard lock(mutex_);
  flags_[name] = value;
}

std::map<std::string, bool> features::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is finished before the lock is released, so a later set() cannot change the caller's
  // table.
  return flags_;
}

bool features::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return flags_.count(name) != 0;
}

bool features::is_enabled(const std::string& name, bool default_value) const {
  std::lock_guard lock(mutex_);
  // operator[] would insert false for an unknown name, and a second call with default true would
  // then return false; find() leaves the table alone.
  auto it = flags_.find(name);
  return it != flags_.end() ? it->second : default_value;
}

void features::note_unreadable_file() {
  std::lock_guard lock(mutex_);
  unreadable_file_ = true;
}

bool features::any_unreadable_file() const {
  std::lock_guard lock(mutex_);
  return unreadable_file_;
}

}  // namespace qorv::util::feature_flags
