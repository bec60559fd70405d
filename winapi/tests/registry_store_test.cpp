// The registry store's prepared statements: one kept per text and reset when let go, and a fresh
// one for a nested use of a text already under way; its wait for another writer, for the lock of
// the copy's publishers and for another writer while it switches a new database to WAL; what a
// write adds to the WAL.
#include "registry_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_machine_root.h"
#include "test_support/command.h"

namespace {

using qorv::winapi::detail::RegistryStore;
using qorv::winapi::detail::Statement;
using Names = std::vector<std::string>;

constexpr char kChildren[] = "SELECT name FROM keys WHERE parent = ?1 ORDER BY sort_key";

class RegistryStatements : public testing::Test {
 protected:
  void SetUp() override {
    store_ = RegistryStore::current();
    lock_ = std::unique_lock<std::mutex>(store_->mutex());
    store_->begin(true);
    a_ = store_->create_child(RegistryStore::kMachineRoot, L"NestA", L"");
    b_ = store_->create_child(RegistryStore::kMachineRoot, L"NestB", L"");
    for (const wchar_t* name : {L"A1", L"A2", L"A3"}) store_->create_child(a_, name, L"");
    for (const wchar_t* name : {L"B1", L"B2"}) store_->create_child(b_, name, L"");
  }
  void TearDown() override { store_->rollback(); }

  Names children(std::int64_t parent) {
    Statement s(*store_, kChildren);
    s.bind(1, parent);
    Names names;
    while (s.step()) names.push_back(s.column_text(0));
    return names;
  }

  qorv::test::TempMachineRoot root_;
  std::shared_ptr<RegistryStore> store_;
  std::unique_lock<std::mutex> lock_;
  std::int64_t a_ = 0, b_ = 0;
};

TEST_F(RegistryStatements, NestedUsesOfOneTextEachKeepTheirOwnRows) {
  Names outer_rows;
  {
    Statement outer(*store_, kChildren);
    outer.bind(1, a_);
    while (outer.step()) {
      outer_rows.push_back(outer.column_text(0));
      Statement inner(*store_, kChildren);  // the same text while the outer one is under way
      inner.bind(1, b_);
      Names inner_rows;
      while (inner.step()) {
        inner_rows.push_back(inner.column_text(0));
        EXPECT_EQ(children(a_), (Names{"A1", "A2", "A3"})) << "a third level";
      }
      EXPECT_EQ(inner_rows, (Names{"B1", "B2"}));
    }
  }
  EXPECT_EQ(outer_rows, (Names{"A1", "A2", "A3"}));
  // All let go: the kept statement serves again, from its first row.
  EXPECT_EQ(children(b_), (Names{"B1", "B2"}));
}

TEST_F(RegistryStatements, ALetGoStatementStartsOverWithNothingBound) {
  {
    Statement s(*store_, kChildren);
    s.bind(1, a_);
    ASSERT_TRUE(s.step());  // left after its first row
  }
  EXPECT_EQ(children(a_), (Names{"A1", "A2", "A3"}));
  {
    Statement s(*store_, "SELECT ?1 IS NULL");
    s.bind(1, 7);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_int(0), 0);
  }
  Statement s(*store_, "SELECT ?1 IS NULL");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_int(0), 1) << "the last use's value is still bound";
}

}  // namespace

namespace registry_busy {

// Another writer holds the live database: a write waits the busy wait in all, SQLite's own wait
// counted in it, then fails; neither at once nor for the wait twice over (once SQLite's, once the
// retries' after its first busy answer).
constexpr auto kWait = std::chrono::seconds(4);

TEST(RegistryBusy, AWriteWaitsTheBusyWaitInAllThenFails) {
  EXPECT_EQ(qorv::winapi::detail::busy_wait(), std::chrono::seconds(60)) << "the bound winapi/README.md states";
  struct ShortWait {
    ShortWait() { qorv::winapi::detail::set_busy_wait(kWait); }
    ~ShortWait() { qorv::winapi::detail::set_busy_wait(std::chrono::seconds(60)); }
  } short_wait;
  qorv::test::TempMachineRoot root;
  DWORD value = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Busy", L"n", REG_DWORD, &value, sizeof(value)),
            ERROR_SUCCESS);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root.path() / "registry.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto begin = std::chrono::steady_clock::now();
  value = 2;
  EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Busy", L"n", REG_DWORD, &value, sizeof(value)),
            ERROR_REGISTRY_IO_FAILED);
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, kWait);
  EXPECT_LT(waited, kWait * 3 / 2) << "waited " << std::chrono::duration<double>(waited).count() << " s";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Busy", L"n", REG_DWORD, &value, sizeof(value)),
            ERROR_SUCCESS);
}

}  // namespace registry_busy

namespace registry_publishing {

namespace fs = std::filesystem;

LSTATUS set_number(DWORD value) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Publishing", L"n", REG_DWORD, &value, sizeof(value));
}

// The system call the thread `tid` of this process is blocked in, with its first argument; -1 when
// it runs or cannot be read.
std::pair<long, long> blocked_in(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(call >> number >> first)) return {-1, -1};
  return {number, std::stol(first, nullptr, 16)};
}

// What the descriptor `fd` of this process names.
std::string named_by(long fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// set_number(value) on a thread of its own, seen from the test's thread: it returns once the
// write returned or the thread is seen blocked as `blocked` (given the thread's id) says.
class WriteOnAThread {
 public:
  explicit WriteOnAThread(DWORD value)
      : thread_([this, value] {
          id_ = static_cast<pid_t>(::syscall(SYS_gettid));
          written_ = set_number(value);
          returned_ = true;
        }) {}
  ~WriteOnAThread() { join(); }
  // Whether the write was seen blocked before it returned.
  template <class Blocked>
  bool seen_blocked(const Blocked& blocked) {
    while (!returned_ && (id_ == 0 || !blocked(id_.load()))) std::this_thread::yield();
    return !returned_;
  }
  LSTATUS join() {
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  std::atomic<pid_t> id_{0};
  std::atomic<bool> returned_{false};
  LSTATUS written_ = ERROR_SUCCESS;
  std::thread thread_;
};

// A writer does its writes, then waits for the lock that orders the copy's publishers, taken
// whole: a reader of the lock (a shared hold) holds it up, it is seen blocked on that very file,
// and publishes its copy once the lock is let go.
TEST(RegistryPublishing, APublisherWaitsForTheWholeLockEvenAgainstAReader) {
  qorv::test::TempMachineRoot root;
  ASSERT_EQ(set_number(1), ERROR_SUCCESS);
  const fs::path lock = root.path() / "registry-snapshot.db.lock";
  const fs::path copy = root.path() / "registry-snapshot.db";
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << "the lock file is made by the first publisher";
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  struct stat before {};
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);

  WriteOnAThread writer(2);
  EXPECT_TRUE(writer.seen_blocked([&](pid_t id) {
    const auto [number, fd] = blocked_in(id);
    return number == SYS_flock && named_by(fd) == lock.string();
  })) << "published beside a shared hold of the lock";
  struct stat during {};
  ASSERT_EQ(::stat(copy.c_str(), &during), 0);
  EXPECT_EQ(during.st_ino, before.st_ino) << "a copy published while the lock was held";
  ASSERT_EQ(::flock(held, LOCK_UN), 0);
  EXPECT_EQ(writer.join(), ERROR_SUCCESS);
  ::close(held);
  struct stat after {};
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "no copy published once the lock was let go";
}

// A write publishes a copy of the registry only when it changed a row: a key opened for writing
// that was made before, or a tree emptied that was empty, leaves the copy's file as it was; every
// write that changes something publishes. Every write call of the stand-in, listed with
//   grep -B1 "transact(\[" winapi/src/registry.cpp   (those not ending in Access::read)
TEST(RegistryPublishing, OnlyAWriteThatChangesARowPublishesACopy) {
  qorv::test::TempMachineRoot root;
  ASSERT_EQ(set_number(1), ERROR_SUCCESS);
  const fs::path copy = root.path() / "registry-snapshot.db";
  const wchar_t* const path = L"SOFTWARE\\Qorv\\Publishing";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  const DWORD number = 1;
  const auto set = [&](HKEY where, const wchar_t* sub_key, const wchar_t* name) {
    return RegSetKeyValueW(where, sub_key, name, REG_DWORD, &number, sizeof(number));
  };
  const auto create = [&](const wchar_t* sub_key) {
    HKEY made = nullptr;
    const LSTATUS rc = RegCreateKeyExW(key, sub_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(made);
    return rc;
  };
  ASSERT_EQ(create(L"Empty"), ERROR_SUCCESS);
  HKEY empty = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key, L"Empty", 0, KEY_ALL_ACCESS, &empty), ERROR_SUCCESS);
  struct Case {
    const char* name;
    std::function<LSTATUS()> write;
    bool publishes;
  };
  const Case cases[] = {
      {"a key made before, opened for writing", [&] { return create(L"Empty"); }, false},
      {"the tree of an empty key emptied", [&] { return RegDeleteTreeW(empty, nullptr); }, false},
      {"a new key", [&] { return create(L"Doomed\\Sub"); }, true},
      {"a value set to what it holds (the key's time of last write moves)", [&] { return set_number(1); }, true},
      {"a new value", [&] { return RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)); }, true},
      {"a new value of a subkey", [&] { return set(key, L"Doomed", L"w"); }, true},
      {"a value deleted", [&] { return RegDeleteValueW(key, L"v"); }, true},
      {"a value of a subkey deleted", [&] { return RegDeleteKeyValueW(key, L"Doomed", L"w"); }, true},
      {"a key deleted", [&] { return RegDeleteKeyExW(key, L"Doomed\\Sub", 0, 0); }, true},
      {"a tree deleted", [&] { return RegDeleteTreeW(key, L"Doomed"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);
    EXPECT_EQ(c.write(), ERROR_SUCCESS);
    struct stat after {};
    ASSERT_EQ(::stat(copy.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.publishes);
  }
  RegCloseKey(empty);
  RegCloseKey(key);
}

// The values the copy at `copy` holds; -1 when it is no database.
int values_in(const fs::path& copy) {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  int values = -1;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM vals", -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
    values = sqlite3_column_int(query, 0);
  sqlite3_finalize(query);
  sqlite3_close(db);
  return values;
}

// A process that opens the registry publishes its copy whatever is there: none (a root written
// before copies were published, or a write whose copy failed) or one a crash tore. Each case opens
// the root afresh (its store let go by a call on another root) with one read.
TEST(RegistryPublishing, AnOpeningPublishesAWholeCopy) {
  qorv::test::TempMachineRoot root;
  ASSERT_EQ(set_number(1), ERROR_SUCCESS);
  const fs::path copy = root.path() / "registry-snapshot.db";
  const struct {
    const char* name;
    std::function<void()> before_opening;
  } cases[] = {
      {"no copy", [&] { fs::remove(copy); }},
      {"a torn copy", [&] { std::ofstream(copy, std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      qorv::test::TempMachineRoot other;  // this root's store is let go
      ASSERT_EQ(set_number(2), ERROR_SUCCESS);
    }
    c.before_opening();
    ASSERT_EQ(values_in(copy), -1);
    DWORD value = 0;
    DWORD size = sizeof(value);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Publishing", L"n", RRF_RT_REG_DWORD, nullptr, &value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_GE(values_in(copy), 1) << "no whole copy after the opening";
  }
}

// The frames the live database's WAL holds now (SQLite's own count, through a connection of its
// own, which finds the WAL at its first read); `truncate` empties it first, all of it copied back
// into the database. -1 when it cannot be read.
int wal_frames(const fs::path& live, bool truncate) {
  sqlite3* db = nullptr;
  int frames = -1;
  int copied = -1;
  if (sqlite3_open_v2(live.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_wal_checkpoint_v2(db, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, &frames,
                                &copied) != SQLITE_OK)
    frames = -1;
  sqlite3_close(db);
  return frames;
}

// A write puts in the WAL the pages of the rows it changed and nothing more: a page of bookkeeping
// beside them (a count of writes once was) is about 4 KiB more that every write needs on the disk,
// and on a nearly full one the write that no longer fits fails. Each table and index of a fresh
// root fits in a page: a value set in place changes its row and its key's time of last write; set
// to what it holds, the time alone (SQLite leaves a row written again as it was untouched); a new
// or deleted value its row, its name's index entry and its key's time; a new key its row, its
// name's index entry and the count of key ids (AUTOINCREMENT); a deleted key its row and entry.
TEST(RegistryPublishing, AWriteAddsToTheWalThePagesOfItsRowsOnly) {
  qorv::test::TempMachineRoot root;
  ASSERT_EQ(set_number(1), ERROR_SUCCESS);
  const fs::path live = root.path() / "registry.db";
  struct Case {
    const char* name;
    std::function<LSTATUS()> write;
    int pages;
  };
  const Case cases[] = {
      {"a value set in place", [] { return set_number(2); }, 2},
      {"a value set to what it holds", [] { return set_number(2); }, 1},
      {"a new value", [] {
         const DWORD n = 3;
         return RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Publishing", L"m", REG_DWORD, &n, sizeof(n));
       }, 3},
      {"a value deleted", [] { return RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Publishing", L"m"); }, 3},
      {"a new key", [] {
         HKEY made = nullptr;
         const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Publishing\\New", 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &made, nullptr);
         if (rc == ERROR_SUCCESS) RegCloseKey(made);
         return rc;
       }, 3},
      {"a key deleted", [] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Publishing\\New"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(wal_frames(live, true), 0) << "the WAL was not emptied";
    EXPECT_EQ(c.write(), ERROR_SUCCESS);
    EXPECT_EQ(wal_frames(live, false), c.pages);
  }
}

// Switching a new database to WAL is answered "busy" at once, without SQLite's own wait, while
// another connection is about to write it (it holds the rollback journal's reserved lock, as a
// second process switching it does): the opening retries within the busy wait, so a writer that
// lets go while it retries costs nothing, and one that never lets go fails the opening after
// about the wait, not never. Nothing of the registry is written while it is refused.
class RegistryWalSwitch : public testing::Test {
 protected:
  void SetUp() override {
    db_ = (root_.path() / "registry.db").string();
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(::chmod(db_.c_str(), 0600), 0);
    ASSERT_EQ(sqlite3_exec(writer_, "CREATE TABLE other(x); BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer_);
    qorv::winapi::detail::set_busy_wait(std::chrono::seconds(60));
  }
  void let_go() { ASSERT_EQ(sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); }
  std::string journal_mode() {
    sqlite3* db = nullptr;
    std::string mode;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return mode;
  }

  qorv::test::TempMachineRoot root_;
  std::string db_;
  sqlite3* writer_ = nullptr;
};

TEST_F(RegistryWalSwitch, AWriterThatLetsGoWhileTheOpeningRetriesCostsNothing) {
  WriteOnAThread opener(1);
  // Its retries are sleeps between tries; nothing else in opening the registry sleeps.
  EXPECT_TRUE(opener.seen_blocked([](pid_t id) {
    const long number = blocked_in(id).first;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  })) << "gave up at the first busy answer";
  let_go();
  EXPECT_EQ(opener.join(), ERROR_SUCCESS);
  EXPECT_EQ(journal_mode(), "wal");
}

TEST_F(RegistryWalSwitch, AWriterThatNeverLetsGoFailsTheOpeningAfterTheWait) {
  constexpr auto kWait = std::chrono::seconds(1);
  qorv::winapi::detail::set_busy_wait(kWait);
  std::promise<LSTATUS> written;
  std::future<LSTATUS> result = written.get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread opener([&] { written.set_value(set_number(1)); });
  // A bound far past the wait only so that a retry without end fails here rather than hangs.
  const bool ended = result.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - start;
  if (!ended) let_go();
  opener.join();
  ASSERT_TRUE(ended) << "the opening retried past its wait";
  EXPECT_EQ(result.get(), ERROR_REGISTRY_IO_FAILED);
  EXPECT_GE(waited, kWait);
  // No longer than the wait: what is past it is one try and one pause, given seconds on a loaded machine.
  EXPECT_LT(waited, kWait + std::chrono::seconds(5));
  EXPECT_EQ(journal_mode(), "delete");
  EXPECT_FALSE(fs::exists(root_.path() / "registry-snapshot.db"));
}

}  // namespace registry_publishing
