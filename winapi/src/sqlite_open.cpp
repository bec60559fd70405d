// Opens the stand-in's SQLite databases below a machine root of any length.
#include "sqlite_open.h"

#include "owner_only_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The name SQLite is given for `name` in the connection's folder.
std::string name_in_folder(const Database& connection, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(connection.folder.get()) + "/" + name;
}

bool open_folder(const std::string& path, Database& connection) {
  connection.folder.reset(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(connection.folder);
}

// The lock that orders publishers of `copy`: held while the descriptor stays open.
descriptors::descriptor lock_publishing(int folder, const std::string& copy) {
  descriptors::descriptor fd(::openat(folder, (copy + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  // Her lock file is never waited on: she could hold it for as long as she likes.
  if (fd && (::fstat(fd.get(), &st) != 0 || !ours(st) || ::flock(fd.get(), LOCK_EX) != 0)) fd.reset();
  return fd;
}

// The connection's "synchronous" level (2, FULL, when it cannot be read).
int synchronous_level(sqlite3* db) {
  sqlite3_stmt* query = nullptr;
  int level = 2;
  if (sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
    level = sqlite3_column_int(query, 0);
  sqlite3_finalize(query);
  return level;
}

}  // namespace

int open_database(const std::string& path, int flags, Database& connection) {
  const char* vfs = folder_vfs();
  if (vfs == nullptr) return SQLITE_ERROR;
  if (!open_folder(path, connection)) return SQLITE_CANTOPEN;
  const int rc = sqlite3_open_v2(name_in_folder(connection, name_of(path)).c_str(), &connection.db, flags, vfs);
  if (rc != SQLITE_OK) close_database(connection);
  return rc;
}

namespace {
// kBusyWait unless a test set a shorter one.
constexpr std::chrono::milliseconds kBusyWait{60000};
std::atomic<std::chrono::milliseconds::rep> busy_wait_ms{kBusyWait.count()};
}  // namespace

std::chrono::milliseconds busy_wait() { return std::chrono::milliseconds(busy_wait_ms.load()); }
void set_busy_wait(std::chrono::milliseconds wait) { busy_wait_ms = wait.count(); }

int open_private_database(const std::string& path, int flags, Database& connection, bool& denied) {
  denied = false;
  const char* vfs = folder_vfs();
  if (vfs == nullptr) return SQLITE_ERROR;
  if (!open_folder(path, connection)) return SQLITE_CANTOPEN;
  const std::string name = name_of(path);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const int error = keep_owner_only(connection.folder.get(), name + suffix, *suffix == '\0', connection.folder.get());
    if (error == 0) continue;
    denied = error == EACCES || error == EPERM || error == EROFS;
    close_database(connection);
    return SQLITE_CANTOPEN;
  }
  const int rc = sqlite3_open_v2(name_in_folder(connection, name).c_str(), &connection.db, flags, vfs);
  if (rc != SQLITE_OK) {
    close_database(connection);
    return rc;
  }
  sqlite3_busy_timeout(connection.db, static_cast<int>(busy_wait().count()));
  return SQLITE_OK;
}

int open_published_copy(const std::string& path, Database& connection, unsigned long& inode) {
  const char* vfs = folder_vfs();
  if (vfs == nullptr) return SQLITE_ERROR;
  if (!open_folder(path, connection)) return SQLITE_CANTOPEN;
  const std::string name = name_of(path);
  struct stat st {};
  if (::fstatat(connection.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    close_database(connection);
    return SQLITE_CANTOPEN;
  }
  // "immutable": no lock and no journal is looked for, so no one holding one can hold this up.
  const std::string uri = "file:" + name_in_folder(connection, name) + "?immutable=1";
  const int rc = sqlite3_open_v2(uri.c_str(), &connection.db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    close_database(connection);
    return rc;
  }
  // The file it opened is the one the name gave before and after: a copy is never given the name
  // again once replaced. Else 0, and the caller opens it again at its next look.
  struct stat after {};
  const bool same = ::fstatat(connection.folder.get(), name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                    after.st_ino == st.st_ino && after.st_dev == st.st_dev;
  inode = same ? static_cast<unsigned long>(st.st_ino) : 0;
  return SQLITE_OK;
}

namespace {

// Runs `filter` on the database file `fresh` of the connection's folder, before anyone else may
// open it: what it deletes is overwritten, not left in free pages, no journal is kept beside it,
// and nothing is synced (as the copy itself is not).
int filter_copy(const Database& connection, const std::string& fresh, CopyFilter filter) {
  Database copy;
  int rc = open_database(name_in_folder(connection, fresh), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, copy);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_exec(copy.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA secure_delete=ON; PRAGMA temp_store=MEMORY", nullptr,
                    nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(copy.db, "BEGIN", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = filter(copy.db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(copy.db, "COMMIT", nullptr, nullptr, nullptr);
  close_database(copy);
  return rc;
}

}  // namespace

int publish_copy(Database& connection, const std::string& copy, CopyFilter filter) {
  static std::atomic<unsigned> counter{0};
  const descriptors::descriptor lock = lock_publishing(connection.folder.get(), copy);
  if (!lock) return SQLITE_CANTOPEN;
  const std::string fresh =
      copy + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int rc = SQLITE_CANTOPEN;
  const int folder = connection.folder.get();
  if (descriptors::descriptor fd(::openat(folder, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      fd) {
    // A copy is not synced (that took 98% of its time): one torn by a crash is replaced by the
    // next write, or by the next writer's start.
    const int synchronous = synchronous_level(connection.db);
    sqlite3_exec(connection.db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_stmt* vacuum = nullptr;
    rc = sqlite3_prepare_v2(connection.db, "VACUUM INTO ?1", -1, &vacuum, nullptr);
    if (rc == SQLITE_OK) {
      const std::string target = name_in_folder(connection, fresh);
      sqlite3_bind_text(vacuum, 1, target.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(vacuum);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(vacuum);
    const std::string restore = "PRAGMA synchronous=" + std::to_string(synchronous);
    sqlite3_exec(connection.db, restore.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = filter_copy(connection, fresh, filter);
    if (rc == SQLITE_OK &&
        (::fchmod(fd.get(), 0644) != 0 || ::renameat(folder, fresh.c_str(), folder, copy.c_str()) != 0))
      rc = SQLITE_IOERR;
  }
  // The copy published last stays: a full disk leaves other uids the registry as it was, rather
  // than none at all.
  if (rc != SQLITE_OK) ::unlinkat(folder, fresh.c_str(), 0);
  return rc;
}

void close_database(Database& connection) {
  if (connection.db != nullptr) sqlite3_close(connection.db);
  connection.db = nullptr;
  connection.folder.reset();
}

}  // namespace qorv::winapi::detail
