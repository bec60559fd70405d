#pragma once
// Opens the stand-in's SQLite databases below a machine root of any length. Internal.

#include <sqlite3.h>

#include <chrono>
#include <string>

#include "descriptors/descriptor.h"

namespace qorv::winapi::detail {

// A connection to the database file `path` with `flags`, reached through a descriptor of its
// folder, so that SQLite's limit on a path (512 bytes) never meets the root's length; the journal
// and WAL files land beside it. SQLite's result code; on success `connection` holds the
// connection, closed with close_database().
struct Database {
  sqlite3* db = nullptr;
  descriptors::descriptor folder;  // kept open while the connection lives: its name is the connection's
};
int open_database(const std::string& path, int flags, Database& connection);

// How long a call on a private database waits in all for another connection's lock (60 s); the one
// owner of that wait: open_private_database gives each connection it as SQLite's busy time-out, and
// the steps SQLite answers busy without waiting (switching to WAL) retry within it. Tests shorten it
// (set_busy_wait) to see it end; connections opened from then on take it.
std::chrono::milliseconds busy_wait();
void set_busy_wait(std::chrono::milliseconds wait);

// The same for a database no other uid may open: the file (made if missing) and its "-wal" and
// "-shm" files, where they exist, are kept to their owner (keep_owner_only: one an older build left
// open to others is narrowed in place unless another uid's process holds it; SQLite gives the files it makes the
// database file's mode), none of them followed if a link, each a regular file. SQLITE_CANTOPEN
// with `denied` set when this uid may not open the file for writing or replace one of them
// (another uid owns it), without it when a narrowing is refused (EBUSY): the caller then reads the published copy, never an empty database. The
// connection waits busy_wait() for another's lock.
int open_private_database(const std::string& path, int flags, Database& connection, bool& denied);

// A copy published for other uids (publish_copy), opened read-only and without any lock: a copy
// never changes once published, a newer one replaces it by rename. `inode` is the opened file's.
int open_published_copy(const std::string& path, Database& connection, unsigned long& inode);

// Takes out of a copy being published what not every uid may read: runs on the copy's own
// connection, in a transaction; SQLite's result code.
using CopyFilter = int (*)(sqlite3* copy);

// Publishes the database of `connection` as `copy` (a name in the same folder), readable by every
// uid once `filter` took out what is not for all: written to a fresh private name there, made 0644
// and renamed onto `copy`, so that a reader meets the whole of one copy or the whole of the next;
// one publisher at a time, in the order their copies were taken (a lock file "<copy>.lock", 0600).
// SQLite's result code; on failure the copy published last stays as it was.
int publish_copy(Database& connection, const std::string& copy, CopyFilter filter);

void close_database(Database& connection);

}  // namespace qorv::winapi::detail
