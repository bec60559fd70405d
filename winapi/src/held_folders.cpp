// Folders made on the way to a platform folder, one opened folder at a time.
#include "held_folders.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "winapi/machine_root.h"

namespace qorv::winapi::detail {
namespace {

using descriptors::descriptor;

bool trusted_owner(const struct stat& st, std::int64_t user) {
  return st.st_uid == 0 || st.st_uid == ::geteuid() || (user >= 0 && st.st_uid == static_cast<uid_t>(user));
}

bool open_to_others(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

descriptor open_element(int folder, const std::string& name) {
  return descriptor(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Moves the entry `name` of `folder` to a fresh name beside it, never replacing anything there.
bool move_aside(int folder, const std::string& name) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  std::string aside = name + ".untrusted-";
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof(hex), "%02x", b);
    aside += hex;
  }
  return ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

descriptor make_held_folder(const std::string& anchor, const std::string& folder, std::int64_t user, NotOurs not_ours,
                            bool mend_last) {
  if (folder.compare(0, anchor.size(), anchor) != 0 ||
      (folder.size() > anchor.size() && !anchor.empty() && anchor.back() != '/' && folder[anchor.size()] != '/')) {
    errno = EINVAL;
    return {};
  }
  // Judged whole before anything is made: a "." or ".." found on the way would leave the folders
  // made before it.
  for (std::size_t at = anchor.size(); at < folder.size();) {
    const std::size_t end = std::min(folder.find('/', at), folder.size());
    const std::string_view name = std::string_view(folder).substr(at, end - at);
    if (name == "." || name == "..") {
      errno = EINVAL;
      return {};
    }
    at = end + 1;
  }
  descriptor fd(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t at = anchor.size(); fd && at < folder.size();) {
    while (at < folder.size() && folder[at] == '/') ++at;
    const std::size_t end = std::min(folder.find('/', at), folder.size());
    const std::string name = folder.substr(at, end - at);
    at = end;
    if (name.empty()) break;
    const bool last = at >= folder.size();
    descriptor next;
    // A second user may plant again between the move and the make: a few rounds, then refused.
    for (int round = 0; round < 4; ++round) {
      const bool made = ::mkdirat(fd.get(), name.c_str(), 0755) == 0;
      next = open_element(fd.get(), name);
      struct stat st {};
      if (next && made) ::fchmod(next.get(), 0755);
      if (next && mend_last && last && ::fstat(next.get(), &st) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
          open_to_others(st))
        ::fchmod(next.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
      const int error = next ? 0 : errno;
      const bool stat_ok = next && ::fstat(next.get(), &st) == 0;
      if (stat_ok && trusted_owner(st, user) && !open_to_others(st)) break;
      next.reset();
      // Missing and not to be made (this user may not write there), or not to be opened: no refusal.
      if (error != 0 && error != ELOOP && error != ENOTDIR) {
        errno = error;
        return {};
      }
      // A link, a file, another's folder, in a folder where anyone may add names: hers to have made
      // first. Root's or this user's own opened up is not another's, and another's in a folder
      // nobody else may add to was given to her: both refused, left as they are.
      struct stat above {};
      const bool another_s = !stat_ok || !trusted_owner(st, user);
      const bool shared = ::fstat(fd.get(), &above) == 0 && (above.st_mode & S_ISVTX) != 0;
      if (not_ours != NotOurs::move_aside || !another_s || !shared || !move_aside(fd.get(), name)) {
        errno = EPERM;
        return {};
      }
    }
    if (!next) {
      errno = EPERM;
      return {};
    }
    fd = std::move(next);
  }
  return fd;
}

descriptor make_machine_folder(const std::filesystem::path& folder, NotOurs not_ours) {
  std::string root = machine_root().lexically_normal().string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string path = folder.lexically_normal().string();
  const bool below = path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
  return make_held_folder(below ? root : "/", path, -1, not_ours);
}

}  // namespace qorv::winapi::detail
