#pragma once
// The back end of a job queue: holds the jobs the queue hands over and runs them. Created and
// owned by its JobQueueImpl; every field is guarded by `mutex` unless said otherwise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "concurrent/job.h"

namespace qorv::concurrent::impl {

class JobQueueImpl;

class ExecutorBase {
 public:
  explicit ExecutorBase(JobQueueImpl* queue) : queue_(queue) {}
  virtual ~ExecutorBase() = default;

  ExecutorBase(const ExecutorBase&) = delete;
  ExecutorBase& operator=(const ExecutorBase&) = delete;

  virtual void activate() = 0;
  virtual void start() = 0;
  // Runs every held job (discarded when `discard`) and returns when none waits or runs.
  virtual void flush(bool discard) = 0;
  // Stops taking jobs and returns when none runs. Equivalent to awaitSuspended(suspend()).
  virtual void stop() { awaitSuspended(suspend()); }
  virtual void deactivate() = 0;
  virtual void enqueue(std::unique_ptr<Job> job) = 0;
  virtual uint64_t pendingJobs() = 0;
  // pendingJobs(), or a bound of it when that bound is below `limit`: a limit check needs the exact
  // count only near the limit. Called by one thread at a time (the queue's state lock).
  virtual uint64_t pendingJobsForLimit(uint64_t limit) {
    (void)limit;
    return pendingJobs();
  }
  virtual uint64_t runningJobs() = 0;
  virtual void setWorkerCount(uint64_t count) = 0;
  virtual void setName(const char* name);

  // The two halves of stop(), so that the queue can stop taking jobs under its state lock and wait
  // for running jobs outside it. suspend() returns a token; awaitSuspended(token) returns once no
  // job runs, or early when the back end was started again after that suspend().
  virtual uint64_t suspend() = 0;
  virtual void awaitSuspended(uint64_t token) = 0;

 protected:
  // How many of the jobs now running belong to the calling thread (a job of this queue that calls
  // back into it). Waits for "no job running" leave those out, or they would wait for themselves.
  unsigned ownRunningJobs() const;

  JobQueueImpl* queue_;
  std::mutex mutex_;
  std::optional<std::string> name_;
  std::atomic<uint64_t> nameVersion_{1};
};

}  // namespace qorv::concurrent::impl
