// The back end that runs each job as an asynchronous task, at most a given number at once.
#include "concurrent/impl/executor_async.h"

#include <string>

#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/logger.h"
#include "concurrent/thread_support.h"

namespace qorv::concurrent::impl {

ExecutorAsync::~ExecutorAsync() {
  // The queue stopped this back end before destroying it; this only covers a failed construction.
  stop();
}

// Starting a back end that already runs leaves the epoch alone, so a thread in awaitSuspended is
// released only by a start that follows a suspend.
void ExecutorAsync::start() {
  std::lock_guard lock(mutex_);
  if (!pumpRunning_) {
    pumpRunning_ = true;
    dispatching_ = true;
    ++startEpoch_;
  }
  if (!pumpThread_) pumpThread_ = std::make_unique<std::thread>(&ExecutorAsync::pumpLoop, this, pumpGeneration_);
  condition_.notify_all();
}

uint64_t ExecutorAsync::suspend() {
  std::lock_guard lock(mutex_);
  pumpRunning_ = false;
  dispatching_ = false;
  // Retires the current pump even if a start follows before it wakes: a pump made with generation
  // 3 finds 4 here and leaves, while the new pump runs with 4.
  ++pumpGeneration_;
  condition_.notify_all();
  // Only parked here; awaitSuspended joins it.
  if (pumpThread_) stoppedPumps_.push_back(std::move(pumpThread_));
  return startEpoch_;
}

void ExecutorAsync::awaitSuspended(uint64_t token) {
  std::vector<std::unique_ptr<std::thread>> pumps;
  {
    std::unique_lock lock(mutex_);
    // A job that stops its own queue must not wait for itself, so the jobs running on this thread
    // are left out of the count.
    const unsigned own = ownRunningJobs();
    reapFinished();
    condition_.wait(lock, [&] {
      reapFinished();
      // A newer start ends the wait: with token 5, an epoch of 6 means jobs may be launched again
      // and the count might never fall.
      return futures_.size() <= own || startEpoch_ != token;
    });
    pumps.swap(stoppedPumps_);
  }
  // Joined without mutex_, which a pump needs to leave its loop. The swap gives each thread to one
  // caller only.
  for (auto& pump : pumps) {
    if (pump->joinable()) pump->join();
  }
}

void ExecutorAsync::flush(bool discard) {
  std::unique_lock lock(mutex_);
  if (discard) {
    // Marks the jobs waiting now; one enqueued during the flush still runs normally.
    for (auto& context : pending_) context->discard = true;
  }
  // Keeps the pump from dispatching while this thread launches the waiting jobs itself, which also
  // works when the back end is suspended.
  ++flushers_;
  condition_.notify_all();
  const unsigned own = ownRunningJobs();
  while (!pending_.empty()) {
    if (dispatchOne(own)) continue;
    reapFinished();
    condition_.wait(lock, [&] {
      reapFinished();
      // The flushing job's own slot is added to the limit: with a limit of 1 and one own job, a
      // second may run, otherwise the flush would wait for ever.
      return pending_.empty() || running_ < maxConcurrent_ + own;
    });
  }
  reapFinished();
  condition_.wait(lock, [&] {
    reapFinished();
    return futures_.size() <= own;
  });
  --flushers_;
  condition_.notify_all();
}

void ExecutorAsync::enqueue(std::unique_ptr<Job> job) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::make_shared<AsyncJobContext>(queue_, std::move(job)));
  if (dispatching_) condition_.notify_all();
}

uint64_t ExecutorAsync::pendingJobs() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void ExecutorAsync::setWorkerCount(uint64_t count) {
  std::lock_guard lock(mutex_);
  maxConcurrent_ = count;
  if (dispatching_) condition_.notify_all();
}

void ExecutorAsync::setName(const char* name) {
  ExecutorBase::setName(name);
  std::lock_guard lock(mutex_);
  condition_.notify_all();
}

// Needs mutex_ held. The new task blocks on that lock in runContext, so its future is registered
// before its id can be reported finished.
bool ExecutorAsync::dispatchOne(unsigned own) {
  if (pending_.empty() || running_ >= maxConcurrent_ + own) return false;
  auto context = pending_.front();
  std::future<void> future;
  try {
    future = std::async(std::launch::async, [this, context] { runContext(context); });
  } catch (const std::exception& e) {
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "ExecutorAsync: failed to launch a task (%s)", e.what());
    return false;
  }
  // Removed only after the launch succeeded, so a failed launch leaves the job first in line.
  pending_.pop_front();
  ++running_;
  futures_[context->jobId] = std::move(future);
  condition_.notify_all();
  return true;
}

void ExecutorAsync::runContext(const std::shared_ptr<AsyncJobContext>& context) {
  notifyThreadStarted();
  {
    std::lock_guard lock(mutex_);
    if (name_) {
      setCurrentThreadName((*name_ + "-" + std::to_string(context->jobId) + "-" + context->jobName).c_str());
    }
  }
  if (context->job) {
    context->queue->runJob(context->job, context->discard);
  } else {
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "AsyncJobContext: execute job failed due to missing job. \n");
  }
  {
    std::lock_guard lock(mutex_);
    finishedIds_.push_back(context->jobId);
    condition_.notify_all();
  }
  notifyThreadStopped();
}

void ExecutorAsync::reapFinished() {
  while (!finishedIds_.empty()) {
    const uint64_t id = finishedIds_.front();
    finishedIds_.pop_front();
    // A slot becomes free here, not when the job ends, so waiters reap before they test the
    // counts.
    --running_;
    auto found = futures_.find(id);
    if (found != futures_.end()) {
      // The task is past its last step that needs this back end; wait for its thread to finish.
      found->second.wait();
      futures_.erase(found);
    }
  }
}

void ExecutorAsync::pumpLoop(uint64_t generation) {
  notifyThreadStarted();
  std::unique_lock lock(mutex_);
  // One behind, so that the first pass applies the name.
  uint64_t appliedName = nameVersion_ - 1;
  while (pumpRunning_ && generation == pumpGeneration_) {
    reapFinished();
    if (dispatching_ && flushers_ == 0 && dispatchOne(0)) continue;
    if (nameVersion_ != appliedName) {
      appliedName = nameVersion_;
      if (name_) setCurrentThreadName((*name_ + "-pump").c_str());
    }
    // No predicate is needed: the loop checks everything again after a wake-up, and the lock is
    // held from those checks until the wait.
    condition_.wait(lock);
  }
  lock.unlock();
  notifyThreadStopped();
}

}  // namespace qorv::concurrent::impl
