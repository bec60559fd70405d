#pragma once
// Programs that a privileged process starts: opened once, judged on that open file, started from
// that open file. Stand-in calls of our own (on the platform a handle opened without write or
// delete sharing holds the file in place while it is checked and started; Linux has no share
// modes, so the start goes through the descriptor itself).
//
//   HANDLE image = open_program_file(L"C:\\Program Files\\Tool\\tool.exe", nullptr, &why);
//   ... WinVerifyTrust with WINTRUST_FILE_INFO::hFile = image ...
//   create_process_from_file(image, nullptr, line.data(), FALSE, 0, nullptr, nullptr, &startup, &info);
//
// A folder on the way exchanged for another, or another file put at the program's name, after the
// open changes nothing of what runs. Nothing a start leads to is reached unjudged: the interpreter
// a script's "#!" line names is opened by the same walk, for the same user, and started from that
// opened file with the script as /dev/fd/N (its $0 is that name, not the path it was opened by);
// it must be a binary program, named by its full path; "#!/usr/bin/env NAME" (one plain name, no
// option) starts NAME from the first folder of the start's PATH that has it, walked the same way.
// The PATH a start gets keeps only the full folders the walk accepts that no one else may add
// entries to (none of them: the system's own folders that it accepts), and no LD_ variable (nor
// GCONV_PATH) is passed on. The binary that starts (the program or its interpreter) is judged by
// what the kernel and the loader read of it: its loader, its library folders (RUNPATH, RPATH, with
// $ORIGIN put in) and the libraries it names by path. A line or a header that leads elsewhere is
// refused (ERROR_BAD_EXE_FORMAT), as is an interpreter, a loader or a library folder that lies
// where the program could not (ERROR_ACCESS_DENIED). A program binary sees its own path in
// /proc/self/exe as usual.

#include <string>
#include <string_view>

#include "winapi/base.h"
#include "winapi/process.h"

namespace qorv::winapi {

// Opens the program at `path` (Windows form) for reading and a later start as the user of `token`
// (null: this process's user). Every element from the Linux root down is opened without following
// a link that another user could have made (a link is followed only where it lies in a folder that
// only the users below may change and one of them owns it), and it must lie where only root, this
// process's user or the token's user may change it:
//   - each folder is owned by one of them and gives group and others no write bit, or is a sticky
//     folder (as /tmp) whose next element one of them owns;
//   - the program is a regular file that one of them owns and group and others may not write.
// The handle reads as a file handle of CreateFileW; WinVerifyTrust over it reads its signature
// from the same opened folder. INVALID_HANDLE_VALUE with the error set on failure: 2 or 3 when
// missing, 5 when refused, with a short reason in `why` when given.
HANDLE open_program_file(std::wstring_view path, HANDLE token, std::string* why = nullptr);

// Whether the program at `path` (Windows form) lies where open_program_file would take it for
// this process's user, and leads where a judged start of it would (a script's "#!" /usr/bin/env
// NAME looked up in the system's own folders), judged as it is now, without keeping it open: what
// a link made to it will start later. A program (or folder on its way) not there yet passes when
// the folder that would hold it lets no user but root and this process's add entries (so nobody
// else can put it there later). FALSE with the error set and a short reason in `why` otherwise.
BOOL judge_program_place(std::wstring_view path, std::string* why = nullptr);

// CreateProcessW (token null) or CreateProcessAsUserW for the program open as `image`, a handle of
// open_program_file opened for the same user: that open file is what runs. The command line is
// split as CreateProcessW splits it; its first word is only the program's name (argv[0]).
// ERROR_INVALID_HANDLE for any other handle, ERROR_ACCESS_DENIED when the program was judged for
// another user than the one it would run as.
BOOL create_process_from_file(HANDLE image, HANDLE token, LPWSTR command_line, BOOL inherit_handles, DWORD flags,
                              LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup,
                              LPPROCESS_INFORMATION info);

}  // namespace qorv::winapi
