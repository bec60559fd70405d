#pragma once
// The machine-wide installation lock: one installation, reinstall or replay of an installation's
// journal at a time among all processes of the machine. The mutex behind it grants SYSTEM and
// Administrators alone any right, so an ordinary user can neither hold it nor wait on it.
//
// Ownership belongs to the thread that took it and lasts for the object's life; a thread that
// holds it already takes it again at once (the caller of an installer holds it across several
// installations, and each installation takes it too). Never wait on it on a router worker: try
// with no wait there and answer busy, or wait on a thread of your own.
//
//   qorv::util::installation_lock lock(std::chrono::seconds(0));
//   if (!lock.held()) return busy();
//   ... install ...

#include <chrono>
#include <string>

#include <windows.h>

namespace qorv::util {

class installation_lock {
 public:
  // Waits at most `wait` for the lock (zero: takes it only when it is free now). `why` names the
  // waiter in the log line of a lock that was not had.
  explicit installation_lock(std::chrono::milliseconds wait, const char* why = "installation");
  ~installation_lock();
  installation_lock(const installation_lock&) = delete;
  installation_lock& operator=(const installation_lock&) = delete;

  // Whether this thread holds the lock now (also when its last holder died holding it).
  bool held() const { return held_; }

  // The kernel object's name.
  static std::wstring object_name();

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace qorv::util
