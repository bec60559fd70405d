// Cost of one registry call (each is one SQLite transaction: a read transaction for a read, a
// write transaction for a write) beside the same SQLite statements done bare on the same database,
// and of an uncontended named mutex beside a plain std::mutex as the baseline; a process snapshot
// beside a bare walk of /proc.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <tlhelp32.h>
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "test_support/temp_machine_root.h"

namespace {

void BM_RegSetValueDword(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    RegSetValueExW(key, L"Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof(value));
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegSetValueDword);

void BM_RegQueryValueString(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const std::wstring text(64, L'x');
  RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  wchar_t buffer[128];
  for (auto _ : state) {
    DWORD bytes = sizeof(buffer);
    RegQueryValueExW(key, L"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes);
    benchmark::DoNotOptimize(buffer);
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegQueryValueString);

// The reference: the statements a registry read or write runs (its transaction's among them), on
// its own connection to the same database, either prepared once per connection and reset after
// each use, as the registry keeps them, or prepared again on every call (the cost the registry's
// cache saves).
class BareRegistry {
 public:
  BareRegistry(const qorv::test::TempMachineRoot& root, bool prepare_each_call) : prepare_each_call_(prepare_each_call) {
    sqlite3_open((root.path() / "registry.db").c_str(), &db_);
    sqlite3_busy_timeout(db_, 60000);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT key, sort_key FROM vals WHERE name = 'Text'", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) {
      key_ = sqlite3_column_int64(s, 0);
      sort_key_.assign(static_cast<const char*>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
    }
    sqlite3_finalize(s);
  }
  ~BareRegistry() {
    for (auto& [sql, statement] : prepared_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  void read() {
    run("BEGIN", [](sqlite3_stmt*) {});
    key_exists();
    run("SELECT name, type, data FROM vals WHERE key = ?1 AND sort_key = ?2", [&](sqlite3_stmt* s) {
      sqlite3_bind_int64(s, 1, key_);
      sqlite3_bind_blob(s, 2, sort_key_.data(), static_cast<int>(sort_key_.size()), SQLITE_TRANSIENT);
    });
    run("COMMIT", [](sqlite3_stmt*) {});
  }
  // The key's write time changes on every write, as the registry's does: SQLite leaves a page
  // that an update does not change unwritten, so a constant would make the reference write nothing.
  void write(const std::string& data) {
    run("BEGIN IMMEDIATE", [](sqlite3_stmt*) {});
    key_exists();
    run("INSERT INTO vals(key, name, sort_key, type, data) VALUES (?1, 'Text', ?2, 1, ?3) "
        "ON CONFLICT(key, sort_key) DO UPDATE SET type = excluded.type, data = excluded.data",
        [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, key_);
          sqlite3_bind_blob(s, 2, sort_key_.data(), static_cast<int>(sort_key_.size()), SQLITE_TRANSIENT);
          sqlite3_bind_blob(s, 3, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        });
    run("UPDATE keys SET last_write = ?2 WHERE id = ?1", [&](sqlite3_stmt* s) {
      sqlite3_bind_int64(s, 1, key_);
      sqlite3_bind_int64(s, 2, ++last_write_);
    });
    run("COMMIT", [](sqlite3_stmt*) {});
  }

 private:
  // An opened key's handle is checked against its row first: the key may have been deleted.
  void key_exists() {
    run("SELECT 1 FROM keys WHERE id = ?1", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, key_); });
  }
  template <class Bind>
  void run(const char* sql, const Bind& bind) {
    sqlite3_stmt*& kept = prepared_[sql];
    if (kept == nullptr || prepare_each_call_) sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &kept, nullptr);
    sqlite3_stmt* s = kept;
    bind(s);
    while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(s, 2));
    if (prepare_each_call_) {
      sqlite3_finalize(s);
      kept = nullptr;
    } else {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  const bool prepare_each_call_;
  std::map<const char*, sqlite3_stmt*> prepared_;  // by the text's address: each text is a literal
  sqlite3* db_ = nullptr;
  std::int64_t key_ = 0;
  std::string sort_key_;
  std::int64_t last_write_ = 0;
};

HKEY bench_key_with_text(const std::wstring& text) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  return key;
}

void BM_RegSetValueString(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  const std::wstring text(64, L'x');
  HKEY key = bench_key_with_text(text);
  for (auto _ : state) {
    RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegSetValueString);

void BM_BareSqliteWrite(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  RegCloseKey(bench_key_with_text(std::wstring(64, L'x')));
  BareRegistry bare(root, state.range(0) != 0);
  const std::string data(130, 'x');
  for (auto _ : state) bare.write(data);
}
BENCHMARK(BM_BareSqliteWrite)->ArgName("prepare_each_call")->Arg(0)->Arg(1);

void BM_BareSqliteRead(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  RegCloseKey(bench_key_with_text(std::wstring(64, L'x')));
  BareRegistry bare(root, state.range(0) != 0);
  for (auto _ : state) bare.read();
}
BENCHMARK(BM_BareSqliteRead)->ArgName("prepare_each_call")->Arg(0)->Arg(1);

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\bench");
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexWaitRelease);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

double thread_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The reference: every process's folder opened and its stat line read, as `ps` does (a floor: it
// judges no process's machine, where a snapshot reads environments and images to keep its root's).
std::size_t bare_proc_walk() {
  std::size_t processes = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  char line[4096];
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int folder = ::openat(::dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    const int stat = ::openat(folder, "stat", O_RDONLY | O_CLOEXEC);
    if (stat >= 0) {
      if (::read(stat, line, sizeof(line)) > 0) ++processes;
      ::close(stat);
    }
    ::close(folder);
  }
  ::closedir(proc);
  return processes;
}

// A snapshot of the machine's processes walked to its end (the install route's look for running
// tools), and the bare walk, in turns; CPU of this thread for each. Counters: microseconds a
// snapshot and a walk, their ratio, and the host's processes the walk saw.
void BM_ProcessSnapshotBesideBareWalk(benchmark::State& state) {
  qorv::test::TempMachineRoot root;
  double ours = 0, bare = 0, seen = 0;
  for (auto _ : state) {
    const double start = thread_cpu_us();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
      benchmark::DoNotOptimize(entry.th32ProcessID);
    CloseHandle(snapshot);
    const double middle = thread_cpu_us();
    seen += static_cast<double>(bare_proc_walk());
    bare += thread_cpu_us() - middle;
    ours += middle - start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n;
  state.counters["bare_walk_us"] = bare / n;
  state.counters["x_bare_walk"] = bare > 0 ? ours / bare : 0;
  state.counters["processes"] = seen / n;
}
BENCHMARK(BM_ProcessSnapshotBesideBareWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
