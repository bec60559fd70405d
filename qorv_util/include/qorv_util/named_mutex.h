#pragma once
// A machine-wide named mutex that processes of the suite take turns on. The kernel object is
// "Global\qorv.hpp:<name>" (backslashes of the name turned into slashes); SYSTEM and
// Administrators have full access and interactive users may wait on and release it, so a service
// and the user's processes meet on the same object. The installation mutex
// (constants::pipeline_names::installation_mutex_name) is the exception: users get no access to it
// (qorv_util/installation_lock.h takes it). Logs through the small logger.
// Ownership belongs to the thread that locked: lock and unlock on one thread.
//
//   qorv::util::NamedMutex mutex("AmbitPlus_...", 0, false);
//   if (!mutex.lock()) return;           // not held: do not touch the resource
//   ... write the file ...
//   mutex.unlock();

#include <cstdint>
#include <string>

#include <windows.h>

namespace qorv::util {

class NamedMutex {
 public:
  // `timeout_seconds`: 0 waits without limit. An empty name makes no kernel object.
  // With `auto_lock` the constructor locks and the destructor releases.
  NamedMutex(std::string name, std::int32_t timeout_seconds, bool auto_lock);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // True when this thread now holds the mutex (also when its last holder died without releasing
  // it); false on a time-out or failure. After a time-out the next wait is half as long; after
  // success the full time-out applies again.
  bool lock();
  // Non-zero when the mutex was released.
  BOOL unlock();

  // The kernel object's name for a given name.
  static std::string kernel_name(const std::string& name);

 private:
  void init(std::string name);

  bool auto_lock_;
  std::uint32_t timeout_;          // milliseconds; 0: no limit
  std::uint32_t current_timeout_;  // milliseconds of the next wait
  HANDLE m_hMutex = nullptr;
};

}  // namespace qorv::util
