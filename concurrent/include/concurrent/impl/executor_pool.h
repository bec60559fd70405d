#pragma once
// A pool of named worker threads ("<queue>-<n>") that the pool starts itself, one at a time: each
// new worker starts the next until the wanted count is reached.

#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "concurrent/impl/executor_base.h"

namespace qorv::concurrent::impl {

// Jobs in hand-over order, linked through the jobs themselves: a post allocates nothing, and a
// worker takes or hands back a whole list at once. Owns its jobs; those left are destroyed unrun.
class JobList {
 public:
  JobList() = default;
  ~JobList() { clear(); }
  JobList(const JobList&) = delete;
  JobList& operator=(const JobList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  size_t size() const noexcept { return size_; }
  void push_back(std::unique_ptr<Job> job, uint64_t sequence) noexcept;
  std::unique_ptr<Job> pop_front() noexcept;
  // The hand-over order a discarding flush compares with.
  static uint64_t sequence(const Job& job) noexcept { return job.sequence_; }
  // Puts every job of `front` before this list's jobs; `front` ends empty.
  void prepend(JobList& front) noexcept;
  void swap(JobList& other) noexcept;
  void clear() noexcept;

 private:
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  size_t size_ = 0;
};

class ExecutorPool final : public virtual ExecutorBase {
 public:
  explicit ExecutorPool(JobQueueImpl* queue) : ExecutorBase(queue) {}
  ~ExecutorPool() override;

  void activate() override;
  void start() override;
  void flush(bool discard) override;
  void deactivate() override;
  void enqueue(std::unique_ptr<Job> job) override;
  uint64_t pendingJobs() override;
  uint64_t pendingJobsForLimit(uint64_t limit) override;
  uint64_t runningJobs() override { return running_.load(); }
  void setWorkerCount(uint64_t count) override;
  void setName(const char* name) override;
  uint64_t suspend() override;
  void awaitSuspended(uint64_t token) override;

  // Worker threads counted alive now, and the count wanted (0 while not activated).
  uint64_t aliveWorkers() const noexcept { return aliveWorkers_.load(); }
  uint64_t targetWorkers() const noexcept { return targetWorkers_.load(); }

 private:
  void spawnWorker();  // under mutex_
  void workerLoop();
  bool dispatchOpen() const { return dispatching_ || flushers_ > 0; }
  bool canDispatch() const { return dispatchOpen() && !pending_.empty() && !batchActive_; }
  // Runs the first pending job; mutex_ is held on entry and exit, released while it runs.
  void runFront(std::unique_lock<std::mutex>& lock);
  // The only worker takes every pending job at once and runs them without the lock, one after
  // the other, until something asks it to stop; what it did not start goes back to the front.
  void runBatch(std::unique_lock<std::mutex>& lock);
  bool batchMayContinue() const;
  // Takes the first job of `from` (pending_ under mutex_, or the batch) and counts it running.
  std::unique_ptr<Job> startNext(JobList& from);
  void runContext(std::unique_ptr<Job>& job);
  void jobFinished();
  void waitIdle(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
  void pollBeforeSleeping(std::unique_lock<std::mutex>& lock);

  std::atomic<bool> dispatching_{false};
  std::atomic<uint64_t> flushers_{0};  // flushes in progress dispatch whatever `dispatching_` says
  uint64_t startEpoch_ = 0;            // counts start() calls, for awaitSuspended
  JobList pending_;
  uint64_t nextSequence_ = 1;
  std::atomic<uint64_t> discardUpTo_{0};
  // Kept on cache lines of their own: producers, workers and the polling worker touch them all
  // the time, and should not slow each other down through neighbouring fields.
  // Jobs handed over and not started (in pending_ or in the running batch) are the difference
  // of two counters that only grow, readable without mutex_: the queue checks its limit on every
  // enqueue. Posting threads count hand-overs (under mutex_), the thread that takes a job
  // counts the taking; kept apart, a post need not wait for a line that a worker has just written.
  alignas(64) std::atomic<uint64_t> handedOver_{0};
  // A value `taken_` had lately: the limit check of a post reads it instead of `taken_` while the
  // bound it gives is below the limit.
  std::atomic<uint64_t> takenSeen_{0};
  alignas(64) std::atomic<uint64_t> taken_{0};
  alignas(64) std::atomic<uint64_t> running_{0};
  // Touched only by the worker that runs the batch (and under mutex_ when it hands it back).
  alignas(64) JobList batch_;
  std::atomic<bool> batchActive_{false};
  std::thread::id batchOwner_;
  uint64_t configuredWorkers_ = 1;
  std::atomic<uint64_t> targetWorkers_{0};
  std::atomic<uint64_t> aliveWorkers_{0};
  // Workers wait on workCondition_; stop, flush, activate and deactivate wait on idleCondition_,
  // which is signalled only while one of them waits (idleWaiters_).
  std::condition_variable workCondition_;
  std::condition_variable idleCondition_;
  std::atomic<uint64_t> idleWaiters_{0};
  uint64_t idleWorkers_ = 0;  // workers waiting on workCondition_; an enqueue wakes one only if any
  // Sleepers already signalled and not yet awake: a burst of posts signals a sleeper once, not
  // once per post until it gets the lock.
  uint64_t wakesOwed_ = 0;
  std::atomic<bool> polling_{false};  // one idle worker at a time polls before it sleeps
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> workerSerial_{0};
};

}  // namespace qorv::concurrent::impl
