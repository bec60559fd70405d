#pragma once
// HANDLEs: opaque entries of the one handle table of this process. Kernel objects (mutexes,
// events, processes, threads, tokens, pipes, snapshots) stay alive while a handle refers to them.

#include "winapi/base.h"
#include "winapi/errors.h"

// The value -1 is both the invalid handle and the pseudo handle of the current process, as on the
// platform; -2 is the current thread.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
inline constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x2;
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

BOOL WINAPI CloseHandle(HANDLE handle);
// The handles this process holds open (kernel objects and registry keys alike). Only this process:
// `process` must be GetCurrentProcess(), else ERROR_INVALID_PARAMETER.
BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD count);
BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                            DWORD access, BOOL inherit, DWORD options);
BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags);
BOOL WINAPI SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

// Memory that the platform hands out and the caller frees.
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL WINAPI LocalFree(HLOCAL memory);
void WINAPI CoTaskMemFree(LPVOID memory);
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);
// The process heap: one heap, the C runtime's.
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
HANDLE WINAPI GetProcessHeap();
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
// Gives the heap's free memory back to the system (every arena of the C runtime's allocator, and
// free pages inside them); the free bytes the heap still holds after it. 0 and
// ERROR_INVALID_HANDLE for another heap.
SIZE_T WINAPI HeapCompact(HANDLE heap, DWORD flags);
