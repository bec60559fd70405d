// The performance counter, debugger output, the caller's stack and thread priorities.
#include "winapi/debug_timing.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "winapi/process.h"

// Answers timing, debugger, stack and priority queries from Linux facilities: the monotonic clock,
// /proc/self/status, backtrace() and per-thread nice values. The two counter calls agree on ticks
// of 100 ns, so a change to one needs the same change to the other. OutputDebugStringA asks
// IsDebuggerPresent on each call and writes to stderr only while a tracer is attached.
// SetThreadPriority and GetThreadPriority share nice_of, one mapping a priority to a nice value
// and the other searching the mapping backwards, and both accept just the current thread's handle.
BOOL WINAPI QueryPerformanceCounter(PLARGE_INTEGER count) {
  if (count == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds become 10,000,000 ticks each and nanoseconds are cut to 100 ns steps: 3 s and
  // 250 ns give 30000002.
  count->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(PLARGE_INTEGER frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  frequency->QuadPart = 10000000;
  return TRUE;
}

// A tracer's pid in /proc/self/status, read in one call (about ten microseconds).
BOOL WINAPI IsDebuggerPresent() {
  char buffer[4096];
  ssize_t got = -1;
  if (const qorv::descriptors::descriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)); fd)
    got = ::read(fd.get(), buffer, sizeof(buffer) - 1);
  if (got <= 0) return FALSE;
  buffer[got] = '\0';
  const char* line = std::strstr(buffer, "TracerPid:");
  if (line == nullptr) return FALSE;
  // strtol skips the blanks after the label; pid 0 means that no process is tracing this one.
  return std::strtol(line + std::strlen("TracerPid:"), nullptr, 10) != 0 ? TRUE : FALSE;
}

WORD WINAPI RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture, PVOID* back_trace,
                                     PDWORD back_trace_hash) {
  if (back_trace_hash != nullptr) *back_trace_hash = 0;
  if (back_trace == nullptr || frames_to_capture == 0) return 0;
  // One more frame than asked: backtrace() names this function first.
  constexpr DWORD kMost = 512;
  void* frames[kMost];
  const DWORD want = std::min<DWORD>(kMost, frames_to_skip + frames_to_capture + 1);
  const int got = ::backtrace(frames, static_cast<int>(want));
  // Index 0 is this function, so skipping 1 and capturing 3 asks for 5 frames and copies indexes 2
  // to 4; if only 4 came back, count drops to 2.
  const DWORD first = frames_to_skip + 1;
  if (got <= 0 || static_cast<DWORD>(got) <= first) return 0;
  const DWORD count = std::min<DWORD>(frames_to_capture, static_cast<DWORD>(got) - first);
  for (DWORD i = 0; i < count; ++i) back_trace[i] = frames[first + i];
  return static_cast<WORD>(count);
}

void WINAPI OutputDebugStringA(LPCSTR text) {
  if (text == nullptr || !IsDebuggerPresent()) return;
  std::fputs(text, stderr);
}

namespace {

constexpr int nice_of(int priority) {
  if (priority <= THREAD_PRIORITY_IDLE) return 19;
  if (priority <= THREAD_PRIORITY_LOWEST) return 10;
  if (priority == THREAD_PRIORITY_BELOW_NORMAL) return 5;
  if (priority == THREAD_PRIORITY_NORMAL) return 0;
  if (priority == THREAD_PRIORITY_ABOVE_NORMAL) return -5;
  if (priority < THREAD_PRIORITY_TIME_CRITICAL) return -10;
  return -20;
}

bool is_current_thread(HANDLE thread) { return thread == GetCurrentThread(); }

}  // namespace

BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
  if (!is_current_thread(thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const bool known = priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
                     (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
  if (!known) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Linux keeps a nice value per thread, so PRIO_PROCESS with a thread id changes this thread
  // alone.
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_of(priority)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE thread) {
  if (!is_current_thread(thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  // getpriority can return -1 as a real nice value, so only errno, cleared first, tells an error
  // apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  if (nice == -1 && errno != 0) return THREAD_PRIORITY_ERROR_RETURN;
  // The order from idle upward matters: the first step not above the nice value wins, so nice 7
  // fails 19 and 10 and matches 5, below normal.
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL})
    if (nice >= nice_of(p)) return p;
  return THREAD_PRIORITY_TIME_CRITICAL;
}
