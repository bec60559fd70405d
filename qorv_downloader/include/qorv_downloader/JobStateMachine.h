#pragma once
// The state of one download job: Idle -> Running -> Idle, or to Aborting/Aborted by abort().
// Owned by its job; any thread may call any operation. The observer (none by default) and the
// state-change log run after the mutex is released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>

namespace qorv::downloader {

class JobStateMachine {
 public:
  enum JobState : std::int32_t { Idle = 0, Running = 1, Aborting = 2, Aborted = 3 };
  using Observer = std::function<void(std::int32_t)>;

  explicit JobStateMachine(Observer observer = {});

  static bool isValidTransition(std::int32_t from, std::int32_t to);

  bool start();   // Running, from Idle only
  bool abort();   // Idle -> Aborted, Running -> Aborting; Aborting and Aborted stay
  bool finish();  // Aborting -> Aborted, Running -> Idle
  bool isInState(std::initializer_list<std::int32_t> states) const;
  std::int32_t state() const;

  // Waits until `until` or until an abort is requested; true when the job is aborting.
  bool waitForAbortUntil(std::chrono::steady_clock::time_point until) const;

 private:
  bool transition(const std::function<std::optional<std::int32_t>(std::int32_t)>& targetOf);
  bool _setJobState(std::int32_t to);  // mutex held
  void notifyStateChanged(std::int32_t state);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::int32_t state_ = Idle;
  Observer observer_;
};

}  // namespace qorv::downloader
