// The machine-wide installation lock.
#include "qorv_util/installation_lock.h"

#include <algorithm>

#include "constants/pipeline_names.h"
#include "object_security.h"
#include "qorv_util/named_mutex.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::util {

std::wstring installation_lock::object_name() {
  return platform::to_wstring(NamedMutex::kernel_name(constants::pipeline_names::installation_mutex_name));
}

installation_lock::installation_lock(std::chrono::milliseconds wait, const char* why) {
  // Only the rights that waiting and releasing need, and no entry for anyone but SYSTEM and
  // Administrators: whoever could wait on the mutex could own it and hold every installation.
  detail::ObjectSecurity security(MUTEX_ALL_ACCESS);
  mutex_ = CreateMutexExW(security.attributes(), object_name().c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (mutex_ == nullptr) {
    QORV_LOG_ERROR("The installation lock cannot be opened for the %s (%lu)\n", why,
                   static_cast<unsigned long>(GetLastError()));
    return;
  }
  const DWORD limit = wait.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(wait.count(), INFINITE - 1));
  const DWORD result = WaitForSingleObject(mutex_, limit);
  held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  if (result == WAIT_ABANDONED) QORV_LOG_WARN("The last holder of the installation lock ended holding it\n");
  if (!held_) QORV_LOG_WARN("The installation lock is held elsewhere: no %s now\n", why);
}

installation_lock::~installation_lock() {
  if (held_) ReleaseMutex(mutex_);
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

}  // namespace qorv::util
