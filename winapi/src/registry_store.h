#pragma once
// The registry's SQLite store: one connection per process and machine root, used under a process
// lock; each public call runs in one transaction. Internal to the stand-in.
//
// The live database (registry.db and its -wal and -shm) is 0600: no other uid can open it, so none
// can take a lock that holds a write up. After each write the writer publishes a copy,
// registry-snapshot.db (0644), replaced by rename and never locked by a writer; a process that may
// not open the live database (another uid) reads that copy, and sees the newest one at each call.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sqlite_open.h"
#include "winapi/base.h"

namespace qorv::winapi::detail {

class RegistryStore;

// A statement of the store's connection, prepared once per connection and reset when let go; a
// statement already in use (a nested call with the same text) gets a fresh one of its own. Used
// under the store's lock.
class Statement {
 public:
  Statement(RegistryStore& store, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& bind(int index, std::int64_t value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::string_view value);
  // True while a row is available; throws StoreError on failure.
  bool step();
  std::int64_t column_int(int index);
  std::string column_text(int index);
  std::string column_blob(int index);

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag; null for a statement of its own
};

struct StoreError {
  int code;
};

// Thrown by a write attempted in a read transaction.
struct NeedsWrite {};

// Thrown when a reader of the published copy asks for a key the copy leaves out: not hers to read,
// never "not found".
struct Withheld {};

class RegistryStore {
 public:
  static constexpr std::int64_t kMachineRoot = 1;  // HKEY_LOCAL_MACHINE
  static constexpr std::int64_t kUsersRoot = 2;    // HKEY_USERS

  // The store of the current machine root, opened (and its schema made) on first use. Throws
  // StoreError when the database cannot be opened.
  static std::shared_ptr<RegistryStore> current();
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  std::mutex& mutex() { return mutex_; }
  sqlite3* db() { return db_; }
  // A read transaction takes no write lock, so reads go on while another process writes; a
  // write inside it throws NeedsWrite (the call is then run again as a write transaction).
  void begin(bool write);
  void commit();
  void rollback() noexcept;
  void require_write() const;
  // Whether this process reads the published copy (it may not open the live database).
  bool reads_copy() const { return reads_copy_; }
  // Whether the machine's own values were found in this store's registry (registry_seed.h): known
  // per store, that is per process and root. (The file's name cannot say it: a connection's name
  // is "/proc/self/fd/<n>/registry.db", which the next root's store takes again.)
  bool machine_values_seeded() const { return machine_values_seeded_; }
  void note_machine_values_seeded() { machine_values_seeded_ = true; }

  // Key rows. A reader of the copy asking for a key left out of it gets Withheld.
  std::optional<std::int64_t> find_child(std::int64_t parent, std::wstring_view name);
  std::int64_t create_child(std::int64_t parent, std::wstring_view name, std::wstring_view key_class);
  bool key_exists(std::int64_t id);
  std::int64_t parent_of(std::int64_t id);
  void touch(std::int64_t id);

 private:
  explicit RegistryStore(const std::string& path);
  // Runs a transaction statement, kept prepared like the others; another connection's lock is
  // waited for by SQLite's busy handler, within busy_wait().
  void run_transaction_statement(const char* sql);
  // The published copy in place of the live database, opened again when a newer one replaced it.
  void open_copy();
  void follow_copy();
  void forget_statements();
  friend class Statement;
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Preparing the SQL again took about half of each write's time. Keyed by the text the statement
  // itself keeps (sqlite3_sql), so a look-up copies nothing.
  std::unordered_map<std::string_view, CachedStatement> statements_;
  Database connection_;
  sqlite3* db_ = nullptr;  // connection_'s
  std::mutex mutex_;
  bool writing_ = false;
  sqlite3_int64 changes_at_begin_ = 0;  // the connection's count of changed rows when the transaction began
  bool reads_copy_ = false;
  bool machine_values_seeded_ = false;
  std::string copy_path_;          // <root>/registry-snapshot.db
  unsigned long copy_inode_ = 0;  // of the copy opened; 0: open it again at the next call
};

// The published copy's name beside the live database.
inline constexpr const char* kPublishedRegistry = "registry-snapshot.db";

// What every uid may read of the registry, and so what the copy holds: HKEY_LOCAL_MACHINE and the
// default user's hive. Each user's own hive (the HKCU of her processes) is hers alone, the
// machine's account database and security policy (HKLM\SAM, HKLM\SECURITY) the administrators',
// as the platform's key security has them. Whether the key `name` below `parent` is left out.
bool withheld_from_copy(std::int64_t parent, std::wstring_view name);

// Upper-cased UTF-16BE bytes of a name: compared bytewise they order as the platform orders names.
std::string sort_key(std::wstring_view name);
std::int64_t now_filetime();

}  // namespace qorv::winapi::detail
