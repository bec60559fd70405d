/*
 * Polls process snapshots for a process with the given parent id and executable name, and returns
 * its id, or 0 if none was found.
 */
#include "test_support/launched_child.h"

#include <tlhelp32.h>
#include <windows.h>

#include "test_support/eventually.h"

namespace qorv::test {

std::uint32_t wait_for_launched_child(std::uint32_t parent, const std::wstring& name) {
  std::uint32_t found = 0;
  eventually(
      [&] {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        // A failed snapshot counts as not found yet, so polling can go on.
        if (snapshot == INVALID_HANDLE_VALUE) return false;
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the size is filled in beforehand.
        entry.dwSize = sizeof(entry);
        for (BOOL ok = Process32FirstW(snapshot, &entry); ok && found == 0; ok = Process32NextW(snapshot, &entry))
          if (entry.szExeFile == name && entry.th32ParentProcessID == parent) found = entry.th32ProcessID;
        CloseHandle(snapshot);
        return found != 0;
      },
      hung_bound(), std::chrono::milliseconds(10));
  return found;
}

}  // namespace qorv::test
