#pragma once
// The state machine behind a JobQueue (created, activated, started, flushing), its three limits,
// the jobs parked during a flush, the crash records, and the back end that runs the jobs.
// Any thread may call any operation. Locks, outermost first: stateMutex_, the back end's lock;
// crashMutex_ is never held with another lock of the queue. A post to the pool back end takes
// no lock while the queue is activated and not flushing: the pool keeps its intake open exactly
// then, and the state lock is taken only when the pool turns the post away.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "concurrent/impl/executor_base.h"
#include "concurrent/job_queue.h"

namespace qorv::concurrent::impl {

class ExecutorPool;

class JobQueueImpl {
 public:
  using CrashHandler = std::function<void(const CrashInfo&, const std::exception&)>;

  JobQueueImpl(uint8_t startupState, uint8_t executorBackend);
  virtual ~JobQueueImpl();

  JobQueueImpl(const JobQueueImpl&) = delete;
  JobQueueImpl& operator=(const JobQueueImpl&) = delete;

  void activate();
  void start();
  void stop();
  // Runs every job held now (also when stopped) and returns when none waits or runs; jobs enqueued
  // meanwhile are parked and handed on afterwards.
  void flush();
  // Like flush(), but when another flush is running it waits for that one and then flushes again
  // instead of refusing. A job of this queue calling it while another flush runs returns at once.
  void drain();
  void deactivate();
  void enqueue(std::unique_ptr<Job> job);
  void setLimit(uint8_t limitType, uint64_t value);
  void setName(const char* name);

  // Slots of the waiting-job limit held by delayed jobs that are not yet due.
  void reserveDelayedJob();
  void releaseDelayedJob();
  // Turns one reservation into an enqueued job in one step, so that no other producer can take the
  // slot in between. When the queue is no longer activated the reservation is released and the job
  // is handed back (returns false); it is never refused for the limit.
  bool enqueueReserved(std::unique_ptr<Job>& job);

  // Called by the back end on the thread that runs the job, without any lock of the queue.
  void runJob(std::unique_ptr<Job>& job, bool discarded);
  void storeCrashInfo(std::unique_ptr<CrashInfo> info);
  void reportCrashes();
  // Nothing in the system installs a handler; without one, failed jobs are dropped.
  void setCrashHandler(CrashHandler handler);

  bool isActivated() const noexcept { return activated_.load(); }
  bool isStarted() const noexcept { return started_.load(); }
  uint64_t limit(uint8_t limitType) const;
  uint64_t reservedDelayedJobs();
  size_t crashInfoCount();
  ExecutorBase& executor() noexcept { return *executor_; }

  // How many jobs of this queue the calling thread is running now (nested when a job flushes its
  // own queue); 0 on any other thread.
  unsigned jobsRunningOnCurrentThread() const noexcept;

 private:
  void handToBackEnd(std::unique_ptr<Job> job);  // under stateMutex_
  void runDiscarded(std::deque<std::unique_ptr<Job>>& jobs);
  void flushBody();

  std::atomic<bool> activated_{false};
  std::atomic<bool> started_{false};
  std::mutex stateMutex_;
  std::condition_variable stateCondition_;  // flush ends, deactivations end
  bool flushing_ = false;
  uint64_t deactivations_ = 0;
  uint64_t reservedDelayedJobs_ = 0;
  std::deque<std::unique_ptr<Job>> parkedJobs_;
  std::unique_ptr<ExecutorBase> executor_;
  ExecutorPool* pool_ = nullptr;  // the back end when it is the pool, which takes posts without stateMutex_
  std::mutex crashMutex_;
  std::deque<std::unique_ptr<CrashInfo>> crashInfos_;
  CrashHandler crashHandler_;
  std::atomic<bool> hasCrashHandler_{false};
  std::atomic<uint64_t> maxEnqueuedJobs_{100000};
  std::atomic<uint64_t> maxCrashInfos_{100};
  std::atomic<uint64_t> maxWorkerThreads_{10};
};

}  // namespace qorv::concurrent::impl
