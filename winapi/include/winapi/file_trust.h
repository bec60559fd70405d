#pragma once
// Whether a file may be trusted to run or import from an elevated process: nobody but root and
// this process's user can change it or the folder that holds it.

#include <string>
#include <string_view>

namespace qorv::winapi {

// True when the file (links followed) and its parent folder are owned by root or by this
// process's effective user and neither grants write access to group or others. A missing file
// or folder answers false. `why`, when given, receives a short reason on false.
bool writable_only_by_root_or_self(std::wstring_view windows_path, std::string* why = nullptr);

}  // namespace qorv::winapi
