// The machine-wide single-instance lock of the plug-in installer utility.
#include "Pindrel/unique_process_lock.h"

#include <windows.h>

#include <algorithm>

#include "utils/log.h"

namespace pindrel {

std::wstring unique_process_lock_name() {
  return std::wstring(L"Global\\") + L"priv-admin" + L"_vazududeruzaz_plugin_installer";
}

}  // namespace pindrel

bool acquire_unique_process_lock(const std::wstring& name, int64_t attemptSeconds, uint32_t attempts) {
  // The labels are crossed (seconds are printed as iterations); the line is kept as callers know it.
  QORV_LOG_INFO("Trying to acquire unique process lock (iterations: %d, timeout seconds: %d)\n",
                static_cast<int>(attemptSeconds), static_cast<int>(attempts));
  const int64_t wait_ms64 = std::clamp<int64_t>(attemptSeconds, 0, 0x7FFFFFFF / 1000) * 1000;
  const DWORD wait_ms = static_cast<DWORD>(wait_ms64);

  DWORD status = 0;
  HANDLE handle = nullptr;
  bool obtained = false;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (handle == nullptr) {
      handle = CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE);
      status = GetLastError();
      if (handle == nullptr) {
        Sleep(wait_ms);
        continue;
      }
    }
    const DWORD wait = WaitForSingleObjectEx(handle, wait_ms, FALSE);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
      status = 0;
      obtained = true;
      break;
    }
    status = wait == WAIT_FAILED ? GetLastError() : ERROR_TIMEOUT;
  }
  QORV_LOG_INFO("Unique process lock acquisition status: 0x%08lX\n", static_cast<unsigned long>(status));
  if (!obtained && handle != nullptr) CloseHandle(handle);
  // Deliberately not kept anywhere: the open handle holds the lock until the process ends.
  return obtained;
}
