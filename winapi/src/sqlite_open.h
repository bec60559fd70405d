#pragma once
// Opens the stand-in's SQLite databases below a machine root of any length. Internal.

#include <sqlite3.h>

#include <string>

namespace qorv::winapi::detail {

// A connection to the database file `path` with `flags`, reached through a descriptor of its
// folder, so that SQLite's limit on a path (512 bytes) never meets the root's length; the journal
// and WAL files land beside it. SQLite's result code; on success `connection` holds the
// connection, closed with close_database().
struct Database {
  sqlite3* db = nullptr;
  int folder = -1;  // kept open while the connection lives: its name is the connection's
};
int open_database(const std::string& path, int flags, Database& connection);
void close_database(Database& connection);

}  // namespace qorv::winapi::detail
