#pragma once
// What the second user does to a stand-in's database files: the machine she and root share, and
// every lock she can take on the files she can open.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "second_user.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::winapi::test {

// A machine with root's SYSTEM and the console user dana, its root reachable by every user.
inline void write_shared_machine(const qorv::test::TempMachineRoot& root) {
  qorv::test::write_file((root.path() / "machine.json").string(), R"({
    "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18", "uid": 0},
              {"name": "dana", "sid": "S-1-5-21-5-6-7-1001"}],
    "console_session": {"id": 1, "user": "dana"},
    "process": {"user": "SYSTEM", "session": 0, "elevated": true}})");
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
}

// The files of `folder` whose names begin with `prefix`.
inline std::vector<std::string> files_named(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename());
  return names;
}

// What she could open: each file of a prefix opened as far as she may, and every lock she can take
// on it held (shared or exclusive flock, POSIX and open-file record locks on every byte) while the
// descriptors stay open.
struct LockHolder {
  std::vector<int> fds;
  std::string opened;  // the names she opened, each followed by ' '
  void hold_everything(const std::filesystem::path& folder, const std::string& prefix) {
    for (const std::string& name : files_named(folder, prefix)) {
      const std::string at = (folder / name).string();
      int fd = ::open(at.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      opened += name + " ";
      fds.push_back(fd);
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) (void)::flock(fd, LOCK_SH | LOCK_NB);
      struct flock whole {};
      whole.l_whence = SEEK_SET;
      whole.l_type = F_WRLCK;
      if (::fcntl(fd, F_SETLK, &whole) != 0) {
        whole.l_type = F_RDLCK;
        (void)::fcntl(fd, F_SETLK, &whole);
      }
      // A second descriptor for the open-file lock, so that each kind is held at once.
      const int second = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (second < 0) continue;
      fds.push_back(second);
      struct flock ofd {};
      ofd.l_whence = SEEK_SET;
      ofd.l_type = F_RDLCK;
      (void)::fcntl(second, F_OFD_SETLK, &ofd);
    }
  }
  LockHolder() = default;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace qorv::winapi::test
