#pragma once
// The system's user database, read safely from any thread. Internal to the stand-in.
//
// getpwuid and its kin answer in a buffer that every thread shares, so two threads looking up
// users at once may read each other's answers; these copy an entry out of a buffer of the
// caller's own.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qorv::winapi::detail {

struct UserEntry {
  std::string name;
  gid_t gid = 0;
};

// The entry of `uid`, or nothing when the database has none (or cannot be read).
std::optional<UserEntry> user_entry(uid_t uid);

// The groups `user` belongs to, `gid` among them (what initgroups would set), or nothing when they
// cannot be read.
std::optional<std::vector<gid_t>> user_groups(const std::string& user, gid_t gid);

}  // namespace qorv::winapi::detail
