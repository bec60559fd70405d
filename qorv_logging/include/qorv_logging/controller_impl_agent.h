#pragma once
// The agent variant of the local logging implementation: user logging, once on, lasts for a
// period measured in seconds of actual running time that survives restarts. The time used is
// saved to a small JSON state file every save interval and read back at start; when the period
// is used up the owner's callback runs (on the single-shot timer's thread, without our lock).
// When user logging ends, the extra log sources are copied into the log folder. The state file is
// read and written in its folder opened without following anything on the way (never through a
// link or a FIFO at its name), so a privileged process may keep it below a folder users can write.
//
// Created and owned by the Controller. The save timer's tick takes the writer lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qorv_logging/controller_impl.h"
#include "utils/expected.h"

namespace utils::timer {
class SingleShotTimer;
class Periodic;
}  // namespace utils::timer

namespace qorv::logging {

// A state file larger than this is not read (it holds a few dozen bytes).
inline constexpr uint64_t kUserLogStateLimit = 64 * 1024;

// One single-shot timer at a time, with the time it was (re)started.
class UserLogTimer {
 public:
  UserLogTimer(std::function<void()> callback, std::string name);
  ~UserLogTimer();
  UserLogTimer(const UserLogTimer&) = delete;
  UserLogTimer& operator=(const UserLogTimer&) = delete;

  // Whole seconds since the running timer was started; 0 without a running timer.
  uint64_t ElapsedSeconds() const;
  // Stops and replaces the timer by a new one of `seconds`, started now.
  void Restart(uint64_t seconds);
  // Like Restart, but only when no timer is running.
  void Start(uint64_t seconds);
  void Stop();
  bool IsRunning() const;

 private:
  void MakeAndStart(uint64_t seconds);

  std::function<void()> callback_;
  std::unique_ptr<utils::timer::SingleShotTimer> timer_;
  std::chrono::steady_clock::time_point started_{};
  std::string name_;
};

class ControllerImplAgent : public ControllerImpl {
 public:
  ControllerImplAgent(const LoggingSettings& settings, uint64_t totalSeconds,
                      uint64_t saveIntervalSeconds, std::function<void()> callback,
                      FileRotation rotation = FileRotation());
  ~ControllerImplAgent() override;

  void DisableUserLogging() override;
  void _GetSavedStateInner() override;
  void _SaveState() override;
  void _StartUserLogging() override;

  uint64_t RemainingSeconds() const;
  uint64_t ElapsedSeconds() const;

 private:
  Expected<uint64_t> _LoadState();
  void _OnSaveStateTimer();
  void _CopyExtraLogSources();

  // "Guarded": by the base's lock (_ReaderLock / _WriterLock).
  std::unique_ptr<UserLogTimer> userLogTimer;  // guarded; reset by the destructor alone
  uint64_t remainingSeconds;  // guarded
  const uint64_t totalSeconds;
  uint64_t elapsedSeconds = 0;  // guarded
  const uint64_t saveIntervalSeconds;
  // Started under the lock, stopped without it (its tick takes the lock); has its own lock.
  std::unique_ptr<utils::timer::Periodic> saveStateTimer;
  // A state file stood at the name but could not be taken: the time it counts is unknown, so it is
  // kept as it is and never saved over, until it is removed (switching user logging off). Guarded.
  bool stateKept = false;
};

}  // namespace qorv::logging
