#pragma once
// The executable of a running process, from /proc.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "winapi/base.h"

namespace qorv::winapi::detail {

// The Linux path of the program `pid` runs. For a script started through its "#!" line this is
// the script, not its interpreter. ERROR_ACCESS_DENIED for another user's process that /proc hides,
// ERROR_INVALID_PARAMETER for a process that is gone.
DWORD linux_image_path(pid_t pid, std::string& path);
// The same for the process whose /proc folder `proc` is, opened.
DWORD linux_image_path_at(int proc, std::string& path);

// The real uid that owns `pid`, or -1 when the process is gone.
std::int64_t process_owner_uid(pid_t pid);

}  // namespace qorv::winapi::detail
