// The system's user database, read safely from any thread.
#include "user_database.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace qorv::winapi::detail {

namespace {

// Where a database with very long entries stops growing the buffer.
constexpr size_t kMaxBuffer = size_t{1} << 20;
// The kernel's own limit of a process's supplementary groups.
constexpr int kMaxGroups = 65536;

}  // namespace

std::optional<UserEntry> user_entry(uid_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserEntry{entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_gid};
  }
}

std::optional<std::vector<gid_t>> user_groups(const std::string& user, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // Too small: `count` now says how many there are.
    if (count <= static_cast<int>(groups.size()) || count > kMaxGroups) return std::nullopt;
    groups.resize(static_cast<size_t>(count));
  }
}

}  // namespace qorv::winapi::detail
