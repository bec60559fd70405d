#pragma once
// The performance counter, debugger output, the caller's stack and thread priorities.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// A monotonic counter of 10 MHz (100-nanosecond ticks), as on current platforms.
BOOL WINAPI QueryPerformanceCounter(PLARGE_INTEGER count);
BOOL WINAPI QueryPerformanceFrequency(PLARGE_INTEGER frequency);

// The text reaches an attached debugger (a tracer of the process) on standard error; without
// one it goes nowhere.
void WINAPI OutputDebugStringA(LPCSTR text);
BOOL WINAPI IsDebuggerPresent();

// The return addresses of the calling thread's stack, innermost first, starting with the caller's
// own frame after `frames_to_skip`; at most `frames_to_capture` (below 63 on the platform, not
// enforced here). The hash is not computed (set to 0).
WORD WINAPI RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture, PVOID* back_trace,
                                     PDWORD back_trace_hash);

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Only the calling thread (GetCurrentThread()). Priorities map to the thread's nice value
// (lowest: +10); raising above normal needs privileges Linux may refuse (ERROR_ACCESS_DENIED).
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);
