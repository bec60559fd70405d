#pragma once
// Processes. CreateProcessW splits the command line by the platform's rules (see
// winapi/command_line.h) and starts the mapped executable with posix_spawn, never through a shell;
// a script with a "#!" line runs as an executable does. Exit codes come back through
// GetExitCodeProcess (8 bits on Linux; a process ended by a signal reports 128 + the signal, one
// ended by TerminateProcess the code given there; a process this process did not start reports 0
// once ended, since Linux tells only its parent). CreateProcessAsUserW switches to the token
// user's uid only when this process runs as root and that user has a real uid. Standard handles
// reach the child only with STARTF_USESTDHANDLES and inheritance on; other handles are not
// inherited. Window, desktop and priority settings have no effect here.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr WORD SW_HIDE = 0;
inline constexpr WORD SW_SHOWNORMAL = 1;
inline constexpr WORD SW_SHOW = 5;

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;
inline constexpr DWORD PROCESS_NAME_NATIVE = 0x00000001;

inline constexpr ULONG_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x00020002;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROC_THREAD_ATTRIBUTE_LIST;
using LPPROC_THREAD_ATTRIBUTE_LIST = PROC_THREAD_ATTRIBUTE_LIST*;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};
using LPSTARTUPINFOEXW = STARTUPINFOEXW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                           LPPROCESS_INFORMATION process_information);
BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR application_name, LPWSTR command_line,
                                 LPSECURITY_ATTRIBUTES process_attributes, LPSECURITY_ATTRIBUTES thread_attributes,
                                 BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                                 LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                                 LPPROCESS_INFORMATION process_information);

// The attribute list holds only the handle list; it is accepted and the standard handles of the
// startup information are what the child gets.
BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags,
                                              SIZE_T* size);
BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, ULONG_PTR attribute,
                                      PVOID value, SIZE_T size, PVOID previous, SIZE_T* return_size);
void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code);
HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
HANDLE WINAPI GetCurrentProcess();
HANDLE WINAPI GetCurrentThread();
DWORD WINAPI GetCurrentProcessId();
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetProcessId(HANDLE process);
BOOL WINAPI ProcessIdToSessionId(DWORD process_id, DWORD* session_id);

// The image path in its Windows (drive) form. `size` is in characters: in, the buffer's room; out,
// the characters written without the terminator. Too small a buffer fails with 122.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
// The main module's path (the module argument must be null). Answers the characters written;
// a too small buffer is filled, cut and terminated, with ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
DWORD WINAPI GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
// This process's executable (module must be null), as GetModuleFileNameW answers it.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size);

// Anonymous pipes and the byte transfer through them.
BOOL WINAPI CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
                      LPOVERLAPPED overlapped);
