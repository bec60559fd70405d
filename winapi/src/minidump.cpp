// MiniDumpWriteDump: a minimal dump with the process's module list.
#include "winapi/minidump.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text.h"
#include "winapi/files.h"
#include "winapi/path_mapping.h"

namespace {

// Boils the process's /proc maps down to one address range per mapped file, lays the whole dump
// out in a string, then writes that string to the caller's descriptor. Offsets stored in the dump
// count from the start of the string, so the order in which blocks are appended is part of the
// format. The directory is reserved early and filled in as each stream is added. Writing starts
// only once the string is complete, so a failure while building it leaves the file as it was.
struct Mapping {
  unsigned long long base = 0, end = 0;
};

// File-backed mappings of a process, by path, in order of their lowest address.
bool read_modules(DWORD pid, std::vector<std::pair<std::string, Mapping>>& out) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return false;
  std::map<std::string, Mapping> by_path;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    // The rest of the line is taken whole, so a path with spaces survives. Anonymous mappings
    // leave it empty, and entries such as [heap] fail the test for a leading slash.
    std::getline(fields >> std::ws, path);
    if (path.empty() || path[0] != '/') continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const unsigned long long start = std::stoull(range.substr(0, dash), nullptr, 16);
    const unsigned long long end = std::stoull(range.substr(dash + 1), nullptr, 16);
    auto [it, inserted] = by_path.try_emplace(path, Mapping{start, end});
    // A file mapped in several pieces becomes one range, gaps included: 0x1000-0x2000 and
    // 0x3000-0x5000 give 0x1000-0x5000.
    if (!inserted) {
      it->second.base = std::min(it->second.base, start);
      it->second.end = std::max(it->second.end, end);
    }
  }
  for (auto& entry : by_path) out.emplace_back(entry.first, entry.second);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.base < b.second.base; });
  return true;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, DWORD v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}
void put64(std::string& out, unsigned long long v) {
  put32(out, static_cast<DWORD>(v & 0xFFFFFFFF));
  put32(out, static_cast<DWORD>(v >> 32));
}
void set32(std::string& out, size_t at, DWORD v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// A MINIDUMP_STRING: byte length without the terminator, UTF-16LE text, NUL.
std::string dump_string(const std::wstring& text) {
  const std::string utf16 = qorv::winapi::detail::to_utf16le(text);
  std::string out;
  put32(out, static_cast<DWORD>(utf16.size()));
  return out + utf16 + std::string(2, '\0');
}

std::string build_dump(DWORD pid, MINIDUMP_TYPE type, const std::vector<std::pair<std::string, Mapping>>& modules) {
  constexpr DWORD kHeader = 32, kDirectoryEntry = 12, kStreams = 3;
  constexpr DWORD kModuleEntry = 108;
  std::string out;
  put32(out, MINIDUMP_SIGNATURE);
  put32(out, MINIDUMP_VERSION);
  put32(out, kStreams);
  put32(out, kHeader);  // the directory follows the header
  put32(out, 0);        // checksum
  put32(out, static_cast<DWORD>(std::time(nullptr)));
  // The type is only copied into the header; the same three streams are written whatever it is.
  put64(out, type);
  // Six 4-byte fields and one of 8 bytes come before this point, so it is 32 and must stay equal
  // to kHeader.
  const size_t directory = out.size();
  out.append(kStreams * kDirectoryEntry, '\0');
  // Appends a stream and fills its directory entry. Entry 1 starts at 32 + 12 = 44, with the size
  // at 48 and the offset at 52; an index must stay below kStreams.
  auto stream = [&](int index, DWORD stream_type, const std::string& data) {
    const DWORD rva = static_cast<DWORD>(out.size());
    out += data;
    set32(out, directory + index * kDirectoryEntry, stream_type);
    set32(out, directory + index * kDirectoryEntry + 4, static_cast<DWORD>(data.size()));
    set32(out, directory + index * kDirectoryEntry + 8, rva);
  };

  // System information: x64, the processor count; the OS version fields stay 0 (not Windows).
  const size_t system_at = out.size();
  std::string system;
  put16(system, 9);  // PROCESSOR_ARCHITECTURE_AMD64
  put16(system, 0);
  put16(system, 0);
  // hardware_concurrency may return 0 when the count is unknown, and the field is a single byte,
  // hence both limits.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  system += static_cast<char>(std::min(processors, 255u));
  system += static_cast<char>(1);  // workstation
  put32(system, 0);
  put32(system, 0);
  put32(system, 0);
  put32(system, 2);  // VER_PLATFORM_WIN32_NT
  // 56 is this block's length before the text: 32 bytes of fields, then 24 zeros. The stream
  // starts at 68, so the offset is 124. A field added above the text changes it.
  put32(system, static_cast<DWORD>(system_at + 56));  // the service-pack text right after
  put16(system, 0);
  put16(system, 0);
  system.append(24, '\0');
  system += dump_string(L"");
  stream(0, SystemInfoStream, system);

  std::string misc;
  put32(misc, 24);
  put32(misc, 1);  // MINIDUMP_MISC1_PROCESS_ID
  put32(misc, pid);
  put32(misc, 0);
  put32(misc, 0);
  put32(misc, 0);
  stream(1, MiscInfoStream, misc);

  // The module list, then the names it points at.
  const DWORD list_at = static_cast<DWORD>(out.size());
  std::string list;
  put32(list, static_cast<DWORD>(modules.size()));
  // Names start after the count and the fixed-size entries, with two modules at list_at + 4 + 216.
  // This holds only while the list is appended next and the names directly after it.
  DWORD name_at = list_at + 4 + kModuleEntry * static_cast<DWORD>(modules.size());
  std::string names;
  for (const auto& [path, mapping] : modules) {
    put64(list, mapping.base);
    put32(list, static_cast<DWORD>(std::min<unsigned long long>(mapping.end - mapping.base, 0xFFFFFFFF)));
    put32(list, 0);
    put32(list, 0);
    put32(list, name_at + static_cast<DWORD>(names.size()));
    list.append(kModuleEntry - 24, '\0');  // version, CodeView and misc records, reserved
    names += dump_string(qorv::winapi::to_windows_path(path));
  }
  stream(2, ModuleListStream, list);
  out += names;
  return out;
}

}  // namespace

// The process handle is only checked for null; process_id decides whose mappings are read and
// which id is recorded.
BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                              PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                              PMINIDUMP_CALLBACK_INFORMATION) {
  const int fd = qorv::winapi::file_descriptor(file);
  if (process == nullptr || fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::vector<std::pair<std::string, Mapping>> modules;
  if (!read_modules(process_id, modules)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string dump;
  try {
    dump = build_dump(process_id, type, modules);
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  size_t done = 0;
  // write may take only part of the data, so each round resumes at done. An interrupted call is
  // repeated, while a result of 0 ends the loop as a write fault.
  while (done < dump.size()) {
    const ssize_t n = ::write(fd, dump.data() + done, dump.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(n < 0 && errno == ENOSPC ? 112 : ERROR_WRITE_FAULT);  // 112: disk full
      return FALSE;
    }
    done += static_cast<size_t>(n);
  }
  return TRUE;
}
