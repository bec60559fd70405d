// A machine-wide named mutex that processes of the suite take turns on.
#include "qorv_util/named_mutex.h"

#include <algorithm>

#include "constants/pipeline_names.h"
#include "object_security.h"
#include "qorv_util/platform_win.h"
#include "xlog/xlog.h"

namespace qorv::util {
namespace {

constexpr const char* kTag = "Untagged";

bool check_handle(HANDLE handle) { return !xlog::xAssert(handle != nullptr, "m_hMutex != NULL", __FILE__, __LINE__); }

}  // namespace

std::string NamedMutex::kernel_name(const std::string& name) {
  std::string sanitized = name;
  std::replace(sanitized.begin(), sanitized.end(), '\\', '/');
  // Global: the updates service (a service) and the user's processes must meet on one object.
  return "Global\\qorv.hpp:" + sanitized;
}

NamedMutex::NamedMutex(std::string name, std::int32_t timeout_seconds, bool auto_lock)
    : auto_lock_(auto_lock),
      timeout_(static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{timeout_seconds} * 1000))),
      current_timeout_(timeout_) {
  if (name.empty()) return;
  init(name);
  if (auto_lock_) lock();
}

void NamedMutex::init(std::string name) {
  if (xlog::xlog_enabled()) xlog::xlog_printf(kTag, 3, "qorv::util::NamedMutex::init", "Mutex name: %s", name.c_str());
  const std::string kernel = kernel_name(name);
  if (xlog::xlog_enabled())
    xlog::xlog_printf(kTag, 3, "qorv::util::NamedMutex::init", "Sanitized mutex name: %s", kernel.c_str());
  // Only the rights used here: an interactive user who finds the mutex made by the service is
  // granted these, not all access. The installation mutex grants users nothing: whoever may wait
  // on a mutex may own it, and one user holding it would hold up every installation.
  const bool installation = name == constants::pipeline_names::installation_mutex_name;
  detail::ObjectSecurity interactive(MUTEX_ALL_ACCESS, SECURITY_INTERACTIVE_RID, false, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  detail::ObjectSecurity administrators(MUTEX_ALL_ACCESS);
  detail::ObjectSecurity& security = installation ? administrators : interactive;
  m_hMutex = CreateMutexExW(security.attributes(), platform::to_wstring(kernel).c_str(), 0,
                            SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

bool NamedMutex::lock() {
  if (!check_handle(m_hMutex)) return false;
  const DWORD wait = timeout_ == 0 ? INFINITE : current_timeout_;
  const DWORD result = WaitForSingleObject(m_hMutex, wait);
  if (result == WAIT_TIMEOUT) {
    current_timeout_ >>= 1;
    return false;
  }
  current_timeout_ = timeout_;
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

BOOL NamedMutex::unlock() {
  if (!check_handle(m_hMutex)) return FALSE;
  return ReleaseMutex(m_hMutex);
}

NamedMutex::~NamedMutex() {
  if (auto_lock_ && check_handle(m_hMutex)) ReleaseMutex(m_hMutex);
  if (m_hMutex != nullptr) {
    CloseHandle(m_hMutex);
    if (xlog::xlog_enabled())
      xlog::xlog_printf(kTag, 2, "qorv::util::NamedMutex::~NamedMutex", "closed handle 0x%08x (hMutex)",
                        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_hMutex)));
  }
}

}  // namespace qorv::util
