// Process snapshots.
#include "winapi/toolhelp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "descriptors/folder_listing.h"
#include "handle_table.h"
#include "machine_processes.h"
#include "process_image.h"
#include "process_object.h"
#include "text.h"
#include "winapi/machine_root.h"

namespace qorv::winapi::detail {
namespace {

// Answers process listings from /proc: a snapshot is filled once, when it is created, and then
// only read out. Creation gathers the numeric folder names, sorts them and keeps the processes
// that belong to this machine root, each reduced to one of these records. The snapshot lives in
// the handle table, and the First and Next calls both copy one record at its cursor into the
// caller's entry, First after rewinding it. Processes that start or end later do not change a
// snapshot already taken.
struct ProcessRecord {
  DWORD pid = 0;
  DWORD parent = 0;
  DWORD threads = 0;
  std::wstring exe;
};

// The record list is complete before the handle is handed out and is not changed afterwards; the
// mutex protects the cursor when several threads walk the same handle.
class Snapshot : public KernelObject {
 public:
  ObjectKind kind() const override { return ObjectKind::snapshot; }
  std::vector<ProcessRecord> processes;
  std::mutex mutex;
  // Index of the record the next call returns. It stops at processes.size(), so calls after the
  // last record keep reporting the end until a First call rewinds it.
  size_t next = 0;
};

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The record of process `pid` when it is one of `machine`'s; false for another's, or one gone.
bool read_record(DWORD pid, MachineProcesses& machine, ProcessRecord& record) {
  // One folder for every read: the same process throughout, even if its id is taken again.
  const qorv::descriptors::descriptor proc(
      ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The process may have ended since /proc was listed; it is then left out rather than failing the
  // whole snapshot.
  if (!proc) return false;
  std::string environment;
  const bool has_environment = read_environment_at(proc.get(), environment);
  // An environment that could be read may exclude the process before its stat line is needed. One
  // that could not be read decides nothing here, and holds() is told so by a null pointer.
  if (has_environment && machine.rules_out(proc.get(), static_cast<pid_t>(pid), environment)) return false;
  std::string line;
  ProcessStat stat;
  if (!read_small_file_at(proc.get(), "stat", 4096, line) || !parse_stat_line(line, stat)) return false;
  if (!machine.holds(proc.get(), static_cast<pid_t>(pid), stat, has_environment ? &environment : nullptr)) return false;
  record.pid = pid;
  record.parent = static_cast<DWORD>(stat.parent);
  record.threads = stat.threads;
  std::string image;
  // Where the image path cannot be read, the short name from the stat line stands in for the file
  // name.
  record.exe = from_utf8(linux_image_path_at(proc.get(), image) == ERROR_SUCCESS ? base_name(image) : stat.comm);
  return true;
}

BOOL fill(HANDLE handle, LPPROCESSENTRY32W entry, bool first) {
  auto snapshot = handle_object<Snapshot>(handle);
  if (!snapshot) return FALSE;
  // The caller must set dwSize before the call; a smaller structure is refused before anything is
  // written to it.
  if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(snapshot->mutex);
  if (first) snapshot->next = 0;
  if (snapshot->next >= snapshot->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const auto& record = snapshot->processes[snapshot->next++];
  entry->cntUsage = 0;
  entry->th32ProcessID = record.pid;
  entry->th32DefaultHeapID = 0;
  entry->th32ModuleID = 0;
  entry->cntThreads = record.threads;
  entry->th32ParentProcessID = record.parent;
  entry->pcPriClassBase = 8;
  entry->dwFlags = 0;
  // Longer names are cut so that the terminator still fits within MAX_PATH characters.
  size_t n = std::min<size_t>(record.exe.size(), MAX_PATH - 1);
  std::memcpy(entry->szExeFile, record.exe.data(), n * sizeof(WCHAR));
  entry->szExeFile[n] = L'\0';
  return TRUE;
}

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

// The handle returned owns the snapshot through the table. Failures give INVALID_HANDLE_VALUE
// rather than null, with the last error set.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    // Only process lists are kept; the other kinds give an empty snapshot.
    return HandleTable::instance().insert(std::make_shared<Snapshot>());
  }
  auto snapshot = std::make_shared<Snapshot>();
  std::vector<DWORD> pids;
  {
    const qorv::descriptors::folder_listing dir(::opendir("/proc"));
    if (!dir) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    while (dirent* e = ::readdir(dir.get())) {
      const char* name = e->d_name;
      if (*name < '0' || *name > '9') continue;
      char* end = nullptr;
      unsigned long pid = std::strtoul(name, &end, 10);
      // Only names that are digits to the end count as processes: "123" is taken, while "12ab"
      // stops the parse early and is skipped.
      if (*end == '\0') pids.push_back(static_cast<DWORD>(pid));
    }
  }
  // readdir promises no order; sorting makes the snapshot run by ascending process id.
  std::sort(pids.begin(), pids.end());
  std::optional<MachineProcesses> machine;
  try {
    machine.emplace(qorv::winapi::machine_root());
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // no usable machine root
    return INVALID_HANDLE_VALUE;
  }
  for (DWORD pid : pids) {
    ProcessRecord record;
    // A process that is gone, unreadable or of another machine root is passed over without an
    // error.
    if (read_record(pid, *machine, record)) snapshot->processes.push_back(std::move(record));
  }
  return HandleTable::instance().insert(snapshot);
}

BOOL WINAPI Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return fill(snapshot, entry, true); }
BOOL WINAPI Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return fill(snapshot, entry, false); }
