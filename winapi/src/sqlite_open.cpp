#include "sqlite_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace qorv::winapi::detail {
namespace {

constexpr const char* kVfsName = "qorv-folder-fd";

// The unix VFS makes every name absolute and resolves its links, "/proc/self/fd/N" included,
// back to the long path it stands for; this one takes the name as given. Everything else is the
// unix VFS's own, so locks and shared memory meet other processes' connections to the same file.
int name_as_given(sqlite3_vfs*, const char* name, int size, char* out) {
  const size_t length = std::strlen(name);
  if (length + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

const char* folder_vfs() {
  static sqlite3_vfs vfs;
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    const sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr) return;
    vfs = *unix_vfs;
    vfs.pNext = nullptr;
    vfs.zName = kVfsName;
    vfs.xFullPathname = name_as_given;
    registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return registered ? kVfsName : nullptr;
}

}  // namespace

int open_database(const std::string& path, int flags, Database& connection) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const char* vfs = folder_vfs();
  if (vfs == nullptr) return SQLITE_ERROR;
  connection.folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (connection.folder < 0) return SQLITE_CANTOPEN;
  const std::string name =
      "/proc/self/fd/" + std::to_string(connection.folder) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  const int rc = sqlite3_open_v2(name.c_str(), &connection.db, flags, vfs);
  if (rc != SQLITE_OK) close_database(connection);
  return rc;
}

void close_database(Database& connection) {
  if (connection.db != nullptr) sqlite3_close(connection.db);
  connection.db = nullptr;
  if (connection.folder >= 0) ::close(connection.folder);
  connection.folder = -1;
}

}  // namespace qorv::winapi::detail
