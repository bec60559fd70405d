#pragma once
// JobQueue: a named queue of jobs run by a pool of worker threads or by asynchronous tasks.
// Owned by one holder (the router, the downloader, ...); any thread may call any operation.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "concurrent/concurrent_exception.h"
#include "concurrent/job.h"

namespace qorv::concurrent {

enum StartupState : uint8_t { Created = 0, Activated = 1, Started = 2 };
enum ExecutorBackend : uint8_t { Default = 0, Pool = 1, Async = 2 };
enum LimitType : uint8_t { EnqueuedJobs = 1, CrashInfos = 2, WorkerThreads = 3 };

// The back end that ExecutorBackend::Default selects.
inline constexpr uint8_t kDefaultExecutorBackend = ExecutorBackend::Pool;

// One failed job kept until its queue reports it.
class CrashInfo {
 public:
  CrashInfo(std::unique_ptr<Job> job, uint64_t jobId, std::string jobName, const std::exception_ptr& exception);
  virtual ~CrashInfo() = default;

  const Job* job() const noexcept { return job_.get(); }
  uint64_t jobId() const noexcept { return jobId_; }
  const std::string& jobName() const noexcept { return jobName_; }
  std::exception_ptr exception() const { return exception_; }

 private:
  std::unique_ptr<Job> job_;
  uint64_t jobId_;
  std::string jobName_;
  std::exception_ptr exception_;
};

namespace impl {
class JobQueueImpl;
}

class JobQueue {
 public:
  // startupState: 0 created, 1 activated, 2 started. executorBackend: 0 default (pool), 1 pool,
  // 2 asynchronous tasks. Throws std::invalid_argument for other values.
  JobQueue(uint8_t startupState, uint8_t executorBackend);
  // Deactivates (waiting jobs run discarded) and releases the queue. When the last job of the
  // queue's own threads destroys it, the threads are released by a helper thread afterwards.
  virtual ~JobQueue();

  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Never refuses: stops, runs every waiting job with discarded = true, ends the threads.
  void deactivate();
  // Takes the job over in every case; a refused job is destroyed unrun. Throws ConcurrentException
  // when the queue is not activated or the waiting-job limit is reached.
  void enqueue(std::unique_ptr<Job> job);
  void setLimit(uint8_t limitType, uint64_t value);
  // The name the back end gives its threads ("router" -> router-0, router-1, ...).
  void setName(const char* name);
  void start();
  // Returns when no job of the queue runs any more; waiting jobs stay for a later start.
  void stop();

  impl::JobQueueImpl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<impl::JobQueueImpl> impl_;
};

}  // namespace qorv::concurrent
