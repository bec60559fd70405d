#include "winapi/debug_timing.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "winapi/process.h"

BOOL WINAPI QueryPerformanceCounter(PLARGE_INTEGER count) {
  if (count == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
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

BOOL WINAPI IsDebuggerPresent() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0 ? TRUE : FALSE;
  }
  return FALSE;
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
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  if (nice == -1 && errno != 0) return THREAD_PRIORITY_ERROR_RETURN;
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL})
    if (nice >= nice_of(p)) return p;
  return THREAD_PRIORITY_TIME_CRITICAL;
}
