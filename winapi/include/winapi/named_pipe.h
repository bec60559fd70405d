#pragma once
// Named pipes "\\.\pipe\NAME" as Unix domain stream sockets in <root>/objects/pipes/, and the
// process queries that name the peer of a pipe (its pid from SO_PEERCRED, its times from /proc).
//
// A pipe handle owns one connected socket; CloseHandle closes it. Only the client end is opened
// here (CreateFileA on a pipe path); servers are other programs (or tests) that listen on the
// socket that pipe_socket_path names.

#include <string>

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;

// Opens the client end of the pipe `file_name` ("\\.\pipe\NAME", either separator) or, with
// GENERIC_READ and OPEN_EXISTING, an existing regular file for reading. Pipe results:
// ERROR_FILE_NOT_FOUND when no server listens, ERROR_PIPE_BUSY when the server's backlog is full,
// ERROR_ACCESS_DENIED when the socket is not a socket in the machine root's pipes folder owned by
// root or by this process's user (a socket anyone else planted there is never connected to),
// ERROR_INVALID_NAME for an empty name, ERROR_PATH_NOT_FOUND when the machine root is unusable.
HANDLE WINAPI CreateFileA(LPCSTR file_name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD creation, DWORD flags, HANDLE template_file);

// For a pipe whose server's backlog is full: FALSE with ERROR_FILE_NOT_FOUND when no server has
// created the pipe; otherwise waits a moment (10 ms, at most `timeout_ms`; the default wait is
// 50 ms) and returns TRUE, after which the caller tries CreateFileA again.
BOOL WINAPI WaitNamedPipeA(LPCSTR name, DWORD timeout_ms);

// The process at the other end (server) or at this end (client) of a connected pipe handle.
BOOL WINAPI GetNamedPipeServerProcessId(HANDLE pipe, PULONG server_process_id);
BOOL WINAPI GetNamedPipeClientProcessId(HANDLE pipe, PULONG client_process_id);

// Creation time of a process (FILETIME: 100-ns units since 1601, UTC); exit, kernel and user
// times are filled from /proc as far as Linux keeps them (exit time 0 while running).
BOOL WINAPI GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user);

// The image path in the narrow code page (UTF-8 here); `size` in characters, in and out.
BOOL WINAPI QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR name, PDWORD size);

namespace qorv::winapi {

// The socket file that stands for "\\.\pipe\<name>": <root>/objects/pipes/<name> with ASCII
// letters folded to lower case (pipe names are case-insensitive); a name holding '/' or a NUL,
// "." or "..", or longer than 80 bytes becomes "h-" and the first 40 hex digits of the SHA-256 of
// the folded name. Works for a root of any length: clients reach the socket through a descriptor
// of its folder, so the path never has to fit a socket address. Throws as machine_path does.
std::string pipe_socket_path(const std::string& name);

// Binds the Unix socket `fd` to the socket file `path` of any length (through a descriptor of its
// folder, as clients connect), for the programs that serve a pipe. 0, or the errno of the failure.
int bind_socket_file(int fd, const std::string& path);

// The name of a pipe path "\\.\pipe\NAME" (either separator, case-insensitive prefix), or empty.
std::string pipe_name_of_path(const std::string& path);

// The socket descriptor of a pipe handle, still owned by the handle; -1 (ERROR_INVALID_HANDLE)
// for anything else. Callers that hand it to an event loop duplicate it.
int pipe_descriptor(HANDLE pipe);

}  // namespace qorv::winapi
