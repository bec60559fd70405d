// The registry's SQLite store.
#include "registry_store.h"

#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <optional>

#include "root_paths.h"
#include "text.h"
#include "winapi/machine_root.h"

namespace qorv::winapi::detail {

Statement::Statement(RegistryStore& store, const char* sql) {
  auto found = store.statements_.find(std::string_view(sql));
  if (found != store.statements_.end() && !found->second.in_use) {
    stmt_ = found->second.stmt;
  } else {
    const bool keep = found == store.statements_.end();
    const int rc = sqlite3_prepare_v3(store.db_, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw StoreError{rc};
    if (!keep) return;  // a nested use: this one is finalized when let go
    found = store.statements_.emplace(std::string_view(sqlite3_sql(stmt_)), RegistryStore::CachedStatement{stmt_})
                .first;
  }
  found->second.in_use = true;
  in_use_ = &found->second.in_use;
}

Statement::~Statement() {
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view value) {
  sqlite3_bind_blob(stmt_, index, value.empty() ? "" : value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError{rc};
}

std::int64_t Statement::column_int(int index) { return sqlite3_column_int64(stmt_, index); }

std::string Statement::column_text(int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}

std::string Statement::column_blob(int index) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}

namespace {

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) throw StoreError{rc};
}

// Retries `attempt` (answering SQLite's result code) while it answers busy, within the busy wait:
// only for steps SQLite answers busy without calling its busy handler.
template <class Attempt>
void retrying_busy(const Attempt& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + busy_wait();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int rc = attempt();
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return;
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) throw StoreError{rc};
    if (std::chrono::steady_clock::now() >= deadline) throw StoreError{rc};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Switching a new database to WAL answers "busy" at once while another process does the same,
// without waiting for the busy time-out: such set-up steps are retried for a while.
void exec_retrying(sqlite3* db, const char* sql) {
  retrying_busy([&] {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc;
  });
}

// Key ids are never reused (AUTOINCREMENT): an open handle of a deleted key must find it gone,
// not a key made after it under the same id.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  sort_key BLOB NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  last_write INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, sort_key));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  sort_key BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, sort_key));
INSERT OR IGNORE INTO keys(id, parent, name, sort_key) VALUES (1, 0, 'MACHINE', X'004D0041004300480049004E0045');
INSERT OR IGNORE INTO keys(id, parent, name, sort_key) VALUES (2, 0, 'USER', X'0055005300450052');
)sql";

constexpr std::wstring_view kDefaultUser = L".DEFAULT";
constexpr std::wstring_view kAdministratorsOnly[] = {L"SAM", L"SECURITY"};

// The keys withheld_from_copy() leaves out, with everything below them.
constexpr std::string_view kWithheldKeys = R"sql(
WITH RECURSIVE withheld(id) AS (
  SELECT id FROM keys WHERE (parent = 2 AND sort_key <> ?1) OR (parent = 1 AND sort_key IN (?2, ?3))
  UNION ALL SELECT keys.id FROM keys JOIN withheld ON keys.parent = withheld.id)
SELECT id FROM withheld)sql";

// Takes what not every uid may read out of a copy being published.
int leave_out_withheld_keys(sqlite3* copy) {
  const std::string never_default = sort_key(kDefaultUser);
  const std::string accounts = sort_key(kAdministratorsOnly[0]);
  const std::string policy = sort_key(kAdministratorsOnly[1]);
  for (const std::string_view table : {"vals WHERE key", "keys WHERE id"}) {
    const std::string sql = "DELETE FROM " + std::string(table) + " IN (" + std::string(kWithheldKeys) + ")";
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(copy, sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_blob(statement, 1, never_default.data(), static_cast<int>(never_default.size()), SQLITE_STATIC);
      sqlite3_bind_blob(statement, 2, accounts.data(), static_cast<int>(accounts.size()), SQLITE_STATIC);
      sqlite3_bind_blob(statement, 3, policy.data(), static_cast<int>(policy.size()), SQLITE_STATIC);
      rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return rc == SQLITE_OK ? SQLITE_ERROR : rc;
  }
  return SQLITE_OK;
}

}  // namespace

RegistryStore::RegistryStore(const std::string& path)
    : copy_path_(path.substr(0, path.rfind('/') + 1) + kPublishedRegistry) {
  bool denied = false;
  const int rc = open_private_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       connection_, denied);
  if (rc != SQLITE_OK && denied) {
    open_copy();
    return;
  }
  if (rc != SQLITE_OK) throw StoreError{rc};
  db_ = connection_.db;
  try {
    // Several processes write at once: WAL lets readers go on, the busy time-out (set at the open)
    // queues writers.
    exec_retrying(db_, "PRAGMA journal_mode=WAL");
    exec(db_, "PRAGMA synchronous=NORMAL");
    exec(db_, "BEGIN IMMEDIATE");
    try {
      exec(db_, kSchema);
      exec(db_, "COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    // A root written before copies were published gets its first one now, one torn by a crash a
    // whole one.
    publish_copy(connection_, kPublishedRegistry, leave_out_withheld_keys);
  } catch (...) {
    close_database(connection_);  // a damaged file: nothing of this connection stays behind
    db_ = nullptr;
    throw;
  }
}

void RegistryStore::open_copy() {
  reads_copy_ = true;
  const int rc = open_published_copy(copy_path_, connection_, copy_inode_);
  // No copy is no registry to read, never an empty one.
  if (rc != SQLITE_OK) throw StoreError{rc};
  db_ = connection_.db;
}

void RegistryStore::forget_statements() {
  for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.stmt);
  statements_.clear();
}

void RegistryStore::follow_copy() {
  struct stat st {};
  if (copy_inode_ != 0 && ::fstatat(connection_.folder.get(), kPublishedRegistry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<unsigned long>(st.st_ino) == copy_inode_)
    return;
  forget_statements();
  close_database(connection_);
  db_ = nullptr;
  open_copy();
}

namespace {

// This process's id, kept so that a call does not ask the kernel for it each time; a forked child
// sets its own before anything in it runs.
std::atomic<pid_t> process_id{0};

pid_t current_process_id() {
  static const bool registered = [] {
    process_id = ::getpid();
    ::pthread_atfork(nullptr, nullptr, [] { process_id = ::getpid(); });
    return true;
  }();
  (void)registered;
  return process_id.load(std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<RegistryStore> RegistryStore::current() {
  static std::mutex mutex;
  // Keyed by process and root: a connection never crosses a fork, and each test root has its own.
  // Connections to roots no longer in use are let go, so switching roots does not pile them up.
  static auto* stores = new std::map<std::pair<pid_t, std::string>, std::shared_ptr<RegistryStore>>();
  // The store of the last call, for the same process and root object.
  static pid_t last_pid = 0;
  static std::shared_ptr<const RootPaths> last_root;
  static std::shared_ptr<RegistryStore> last_store;
  std::shared_ptr<const RootPaths> root = current_root_paths();
  const pid_t pid = current_process_id();
  std::lock_guard<std::mutex> lock(mutex);
  if (last_store && last_pid == pid && last_root == root) return last_store;
  auto key = std::make_pair(pid, root->registry_db);
  auto it = stores->find(key);
  if (it == stores->end()) {
    for (auto other = stores->begin(); other != stores->end();) {
      // Another process's entry came through a fork: its connection must not be touched, only kept.
      if (other->first.first == pid) other = stores->erase(other);
      else ++other;
    }
    it = stores->emplace(key, std::shared_ptr<RegistryStore>(new RegistryStore(key.second))).first;
  }
  last_pid = pid;
  last_root = std::move(root);
  last_store = it->second;
  return last_store;
}

RegistryStore::~RegistryStore() {
  forget_statements();
  close_database(connection_);
}

// Parsing BEGIN and COMMIT again through sqlite3_exec took about a fifth of a read's time.
void RegistryStore::run_transaction_statement(const char* sql) {
  Statement statement(*this, sql);
  statement.step();
}

void RegistryStore::begin(bool write) {
  if (reads_copy_) {
    if (write) throw StoreError{SQLITE_READONLY};
    follow_copy();
  }
  run_transaction_statement(write ? "BEGIN IMMEDIATE" : "BEGIN");
  writing_ = write;
  changes_at_begin_ = sqlite3_total_changes64(db_);
}

void RegistryStore::require_write() const {
  if (!writing_) throw NeedsWrite{};
}

void RegistryStore::commit() {
  run_transaction_statement("COMMIT");
  // What was written stays written; should the copy fail, it is gone rather than out of date. A
  // write that changed no row (a key opened for writing, made before) leaves the copy as it is.
  if (writing_ && sqlite3_total_changes64(db_) != changes_at_begin_)
    publish_copy(connection_, kPublishedRegistry, leave_out_withheld_keys);
}
void RegistryStore::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

bool withheld_from_copy(std::int64_t parent, std::wstring_view name) {
  if (parent == RegistryStore::kUsersRoot) return sort_key(name) != sort_key(kDefaultUser);
  if (parent != RegistryStore::kMachineRoot) return false;
  const std::string key = sort_key(name);
  return std::any_of(std::begin(kAdministratorsOnly), std::end(kAdministratorsOnly),
                     [&](std::wstring_view withheld) { return key == sort_key(withheld); });
}

std::optional<std::int64_t> RegistryStore::find_child(std::int64_t parent, std::wstring_view name) {
  if (reads_copy_ && withheld_from_copy(parent, name)) throw Withheld{};
  Statement s(*this, "SELECT id FROM keys WHERE parent = ?1 AND sort_key = ?2");
  s.bind(1, parent).bind_blob(2, sort_key(name));
  if (s.step()) return s.column_int(0);
  return std::nullopt;
}

std::int64_t RegistryStore::create_child(std::int64_t parent, std::wstring_view name, std::wstring_view key_class) {
  require_write();
  Statement s(*this, "INSERT INTO keys(parent, name, sort_key, class, last_write) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, parent).bind_text(2, to_utf8(name)).bind_blob(3, sort_key(name)).bind_text(4, to_utf8(key_class));
  s.bind(5, now_filetime());
  s.step();
  return sqlite3_last_insert_rowid(db_);
}

bool RegistryStore::key_exists(std::int64_t id) {
  Statement s(*this, "SELECT 1 FROM keys WHERE id = ?1");
  s.bind(1, id);
  return s.step();
}

std::int64_t RegistryStore::parent_of(std::int64_t id) {
  Statement s(*this, "SELECT parent FROM keys WHERE id = ?1");
  s.bind(1, id);
  return s.step() ? s.column_int(0) : -1;
}

void RegistryStore::touch(std::int64_t id) {
  require_write();
  Statement s(*this, "UPDATE keys SET last_write = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, now_filetime());
  s.step();
}

std::string sort_key(std::wstring_view name) {
  std::string le = to_utf16le(upcase(name));
  for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  return le;
}

std::int64_t now_filetime() {
  using namespace std::chrono;
  auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return since_unix + 116444736000000000LL;
}

}  // namespace qorv::winapi::detail
