// Process snapshots.
#include "winapi/toolhelp.h"

#include <dirent.h>

#include <algorithm>
#include <exception>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "descriptors/folder_listing.h"
#include "handle_table.h"
#include "process_image.h"
#include "process_object.h"
#include "text.h"

namespace qorv::winapi::detail {
namespace {

struct ProcessRecord {
  DWORD pid = 0;
  DWORD parent = 0;
  DWORD threads = 0;
  std::wstring exe;
};

class Snapshot : public KernelObject {
 public:
  ObjectKind kind() const override { return ObjectKind::snapshot; }
  std::vector<ProcessRecord> processes;
  std::mutex mutex;
  size_t next = 0;
};

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_record(DWORD pid, ProcessRecord& record) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::string comm = line.substr(open + 1, close - open - 1);
  // Fields after the name: state ppid ... num_threads is the 17th of them.
  std::vector<std::string> fields;
  std::string rest = line.substr(close + 2);
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find(' ', start);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() < 18) return false;
  record.pid = pid;
  record.parent = static_cast<DWORD>(std::stoul(fields[1]));
  record.threads = static_cast<DWORD>(std::stoul(fields[17]));
  std::string image;
  record.exe = from_utf8(linux_image_path(static_cast<pid_t>(pid), image) == ERROR_SUCCESS ? base_name(image) : comm);
  return true;
}

BOOL fill(HANDLE handle, LPPROCESSENTRY32W entry, bool first) {
  auto snapshot = handle_object<Snapshot>(handle);
  if (!snapshot) return FALSE;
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
  size_t n = std::min<size_t>(record.exe.size(), MAX_PATH - 1);
  std::memcpy(entry->szExeFile, record.exe.data(), n * sizeof(WCHAR));
  entry->szExeFile[n] = L'\0';
  return TRUE;
}

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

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
      if (*end == '\0') pids.push_back(static_cast<DWORD>(pid));
    }
  }
  std::sort(pids.begin(), pids.end());
  for (DWORD pid : pids) {
    ProcessRecord record;
    try {
      if (read_record(pid, record)) snapshot->processes.push_back(std::move(record));
    } catch (const std::exception&) {
      // The process ended while its /proc files were read (the C++ library throws on that read
      // error): it is no longer running, so it is not listed.
    }
  }
  return HandleTable::instance().insert(snapshot);
}

BOOL WINAPI Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return fill(snapshot, entry, true); }
BOOL WINAPI Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return fill(snapshot, entry, false); }
