// The state machine behind a JobQueue: its states, limits, parked jobs and crash records.
#include "concurrent/impl/job_queue_impl.h"

#include <stdexcept>

#include "concurrent/impl/executor_async.h"
#include "concurrent/impl/executor_pool.h"
#include "concurrent/logger.h"

namespace qorv::concurrent {

// The record owns the crashed job and keeps the exception alive for a later rethrow. Id and name
// come as separate values, since the caller gives the job away in the same call.
CrashInfo::CrashInfo(std::unique_ptr<Job> job, uint64_t jobId, std::string jobName, const std::exception_ptr& exception)
    : job_(std::move(job)), jobId_(jobId), jobName_(std::move(jobName)), exception_(exception) {}

}  // namespace qorv::concurrent

namespace qorv::concurrent::impl {
namespace {

// Tests match some of these limit texts word for word, so a change of wording has to be made there
// too.
constexpr const char* kActivateActivated = "Not allowed to `activate()` a JobQueue that is already activated.";
constexpr const char* kStartNotActivated = "Not allowed to 'start()' a JobQueue that is not activated.";
constexpr const char* kStartStarted = "Not allowed to 'start()' a JobQueue that is already started.";
constexpr const char* kStopNotActivated = "Not allowed to 'stop()' a JobQueue that is not activated.";
constexpr const char* kStopNotStarted = "Not allowed to 'stop()' a JobQueue that is not started.";
constexpr const char* kFlushNotActivated = "Not allowed to 'flush()' a JobQueue that is not activated.";
constexpr const char* kFlushFlushing = "Not allowed to 'flush()' a JobQueue that is being flushed.";
constexpr const char* kEnqueueNotActivated = "Not allowed to `enqueue()` on a JobQueue that is not activated.";
constexpr const char* kEnqueueLimit = "Failed to enqueue job, as enqueuedJobs list exceeded its limit.";
constexpr const char* kSetLimit = "Invoked 'setLimit()' with unknown limit type or limit out of range!";
constexpr const char* kReserveLimit =
    "Number of enqueuedJobs exceeded its limit - Failed to reserve a slot for delay job.";
constexpr const char* kReleaseZero = "Attempting to release a delayed job when the count is already zero.";

// Which queue's job the calling thread runs, and how deeply nested.
struct RunningMarker {
  const JobQueueImpl* queue = nullptr;
  unsigned depth = 0;
};
thread_local RunningMarker tlsRunning;

// Saves the whole marker and puts it back on exit, so scopes must end in reverse order. With a job
// of queue A running, the marker is (A, 1); a nested job of A makes it (A, 2), and a job of B
// inside that makes it (B, 1) until B's scope restores (A, 2).
class RunningScope {
 public:
  explicit RunningScope(const JobQueueImpl* queue) : saved_(tlsRunning) {
    if (tlsRunning.queue == queue) {
      ++tlsRunning.depth;
    } else {
      tlsRunning = {queue, 1};
    }
  }
  ~RunningScope() { tlsRunning = saved_; }

 private:
  RunningMarker saved_;
};

}  // namespace

JobQueueImpl::JobQueueImpl(uint8_t startupState, uint8_t executorBackend) {
  const uint8_t backend = executorBackend == ExecutorBackend::Default ? kDefaultExecutorBackend : executorBackend;
  if (backend != ExecutorBackend::Pool && backend != ExecutorBackend::Async) {
    throw std::invalid_argument("JobQueue constructor: Invalid `executorBackend` argument!");
  }
  if (startupState > StartupState::Started) {
    throw std::invalid_argument("JobQueue constructor: Invalid `startupState` argument!");
  }
  if (backend == ExecutorBackend::Pool) {
    auto pool = std::make_unique<ExecutorPool>(this);
    // Non-owning alias of `executor_`, null for the asynchronous back end. The other methods test
    // it to choose between the pool's own slot counting and the counting done here.
    pool_ = pool.get();
    executor_ = std::move(pool);
  } else {
    executor_ = std::make_unique<ExecutorAsync>(this);
  }
  // The startup states are ordered, so Started passes both tests. activate() has to come first
  // because start() throws on a queue that is not activated.
  if (startupState >= StartupState::Activated) activate();
  if (startupState == StartupState::Started) start();
}

// deactivate() does not require an activated queue, so it can run here again after JobQueue's
// destructor has already called it.
JobQueueImpl::~JobQueueImpl() {
  deactivate();
  // Join the back end's threads while the rest of the queue still exists.
  executor_.reset();
}

// Reads only thread-local data and needs no lock. It knows the innermost queue alone: inside a job
// of B nested in a job of A, it answers 0 for A.
unsigned JobQueueImpl::jobsRunningOnCurrentThread() const noexcept {
  return tlsRunning.queue == this ? tlsRunning.depth : 0;
}

// Waits until no deactivation is in progress, except when called from one of this queue's own
// jobs, where the deactivation may in turn be waiting for that job.
void JobQueueImpl::activate() {
  std::unique_lock lock(stateMutex_);
  if (activated_) throw ConcurrentException(kActivateActivated);
  // A deactivation still ending its threads would end the new ones too.
  stateCondition_.wait(lock, [&] { return deactivations_ == 0 || jobsRunningOnCurrentThread() != 0; });
  executor_->setWorkerCount(maxWorkerThreads_);
  executor_->activate();
  activated_ = true;
  // When a flush is still running, the intake stays closed and flushBody() opens it after handing
  // over the parked jobs.
  if (pool_ != nullptr && !flushing_) pool_->openIntake();
}

void JobQueueImpl::start() {
  std::lock_guard lock(stateMutex_);
  if (!activated_) throw ConcurrentException(kStartNotActivated);
  if (started_) throw ConcurrentException(kStartStarted);
  started_ = true;
  executor_->start();
}

// Clears `started_` and asks for the suspension under the lock, then uses the token to wait for
// that particular suspension after letting the lock go.
void JobQueueImpl::stop() {
  uint64_t token = 0;
  {
    std::lock_guard lock(stateMutex_);
    if (!activated_) throw ConcurrentException(kStopNotActivated);
    if (!started_) throw ConcurrentException(kStopNotStarted);
    started_ = false;
    token = executor_->suspend();
  }
  // Wait for running jobs without the state lock: they may enqueue on this queue meanwhile.
  executor_->awaitSuspended(token);
}

// The caller must hold `stateMutex_` and have checked the limit. Jobs that arrive during a flush
// are parked, so the flush does not have to run them as well.
void JobQueueImpl::handToBackEnd(std::unique_ptr<Job> job) {
  if (flushing_) {
    parkedJobs_.push_back(std::move(job));
  } else {
    executor_->enqueue(std::move(job));
  }
}

void JobQueueImpl::enqueue(std::unique_ptr<Job> job) {
  // The pool takes posts without the state lock while its intake is open, which it is exactly
  // while the queue is activated and not flushing.
  if (pool_ != nullptr && job) {
    // post() empties `job` only when it accepts it. After Closed the job is still here, and the
    // locked path below decides whether to refuse, park or post it.
    switch (pool_->post(job, maxEnqueuedJobs_)) {
      case ExecutorPool::Post::Accepted:
        return;
      case ExecutorPool::Post::Full:
        job.reset();
        throw ConcurrentException(kEnqueueLimit);
      case ExecutorPool::Post::Closed:
        break;
    }
  }
  std::unique_ptr<Job> refused;  // destroyed after the lock is released: its destructor may call back in
  std::unique_lock lock(stateMutex_);
  if (!activated_) {
    refused = std::move(job);
    lock.unlock();
    throw ConcurrentException(kEnqueueNotActivated);
  }
  const uint64_t limit = maxEnqueuedJobs_;
  bool full = false;
  if (pool_ != nullptr) {
    // Held slots of delayed jobs are counted by the pool.
    if (flushing_) {
      // Parked jobs are unknown to the pool and are added here: with a limit of 100, 60 waiting
      // and 40 parked jobs refuse the next one.
      full = pool_->waitingJobs() + parkedJobs_.size() >= limit;
    } else if (job) {
      // The intake opened again meanwhile (a flush ended).
      full = pool_->post(job, limit) == ExecutorPool::Post::Full;
      // A null `job` means the pool took it. If the intake was closed, the job is still held and
      // goes on to the back end below.
      if (!full && !job) return;
    }
  } else {
    // Without a pool, reservations are counted here. With a limit of 10, 2 parked and 3 reserved
    // jobs leave room for 5, so 5 pending jobs mean full. Testing `others >= limit` first keeps
    // the unsigned subtraction from wrapping after the limit was lowered.
    const uint64_t others = parkedJobs_.size() + reservedDelayedJobs_;
    full = others >= limit || executor_->pendingJobsForLimit(limit - others) >= limit - others;
  }
  if (full) {
    refused = std::move(job);
    lock.unlock();
    throw ConcurrentException(kEnqueueLimit);
  }
  handToBackEnd(std::move(job));
}

// Turns a reservation into a real post, with no limit check because reserveDelayedJob() already
// counted the job. The reservation is used up whatever the outcome. On false the queue is not
// activated and the job stays with the caller, who must deal with it.
bool JobQueueImpl::enqueueReserved(std::unique_ptr<Job>& job) {
  std::lock_guard lock(stateMutex_);
  const bool reserved = reservedDelayedJobs_ > 0;
  if (reserved) --reservedDelayedJobs_;
  if (pool_ != nullptr && reserved) {
    if (activated_ && !flushing_ && job) {
      pool_->postReserved(std::move(job));
      return true;
    }
    pool_->releaseSlot();  // a parked job counts as parked
  }
  if (!activated_) return false;
  handToBackEnd(std::move(job));
  return true;
}

// Each job leaves the deque before it runs. Callers pass a local deque and hold no lock, since a
// job may call back into the queue.
void JobQueueImpl::runDiscarded(std::deque<std::unique_ptr<Job>>& jobs) {
  while (!jobs.empty()) {
    auto job = std::move(jobs.front());
    jobs.pop_front();
    runJob(job, true);
  }
}

// The caller must have set `flushing_` under the lock and released it again, because running jobs
// may enqueue meanwhile.
void JobQueueImpl::flushBody() {
  executor_->flush(false);
  std::deque<std::unique_ptr<Job>> orphans;
  {
    std::lock_guard lock(stateMutex_);
    flushing_ = false;
    if (activated_) {
      // Parked jobs go in before the intake opens, so they stay ahead of posts made after the
      // flush.
      for (auto& job : parkedJobs_) executor_->enqueue(std::move(job));
      if (pool_ != nullptr) pool_->openIntake();
    } else {
      orphans.swap(parkedJobs_);  // deactivated meanwhile: nobody else will hand them out
    }
    parkedJobs_.clear();
    // Wakes a drain() that waits for its turn to flush.
    stateCondition_.notify_all();
  }
  runDiscarded(orphans);
}

void JobQueueImpl::flush() {
  {
    std::lock_guard lock(stateMutex_);
    if (!activated_) throw ConcurrentException(kFlushNotActivated);
    if (flushing_) throw ConcurrentException(kFlushFlushing);
    flushing_ = true;
    if (pool_ != nullptr) pool_->closeIntake();
  }
  flushBody();
}

// Unlike flush(), it waits for another thread's flush to end and then does its own. If the queue
// is deactivated during the wait, it throws.
void JobQueueImpl::drain() {
  {
    std::unique_lock lock(stateMutex_);
    if (!activated_) throw ConcurrentException(kFlushNotActivated);
    if (flushing_ && jobsRunningOnCurrentThread() != 0) return;  // that flush waits for this very job
    stateCondition_.wait(lock, [&] { return !flushing_ || !activated_; });
    if (!activated_) throw ConcurrentException(kFlushNotActivated);
    flushing_ = true;
    if (pool_ != nullptr) pool_->closeIntake();
  }
  flushBody();
}

// Refuses new jobs first, then runs the waiting and parked ones as discarded, and only then ends
// the back end. Crash reports come after that, so exceptions thrown by discarded jobs are
// included.
void JobQueueImpl::deactivate() {
  {
    std::lock_guard lock(stateMutex_);
    activated_ = false;
    started_ = false;
    // A count and not a flag, since deactivations can overlap; activate() waits until the last one
    // is done.
    ++deactivations_;
    // From here on posts are refused; those accepted before are taken in now and run discarded.
    if (pool_ != nullptr) pool_->closeIntake();
  }
  executor_->stop();
  executor_->flush(true);
  std::deque<std::unique_ptr<Job>> parked;
  {
    std::lock_guard lock(stateMutex_);
    parked.swap(parkedJobs_);
  }
  runDiscarded(parked);
  executor_->deactivate();
  reportCrashes();
  std::lock_guard lock(stateMutex_);
  --deactivations_;
  stateCondition_.notify_all();
}

// An out-of-range value breaks out to the throw at the end and changes nothing. A crash record
// limit of 0 is allowed and keeps no records, while the other two limits start at 1.
void JobQueueImpl::setLimit(uint8_t limitType, uint64_t value) {
  constexpr uint64_t kMax32 = 4294967295ULL;
  switch (limitType) {
    case LimitType::EnqueuedJobs:
      if (value < 1 || value > kMax32) break;
      maxEnqueuedJobs_ = value;
      return;
    case LimitType::CrashInfos:
      if (value > kMax32) break;
      maxCrashInfos_ = value;
      return;
    case LimitType::WorkerThreads:
      if (value < 1 || value > 100) break;
      maxWorkerThreads_ = value;
      executor_->setWorkerCount(value);
      return;
    default:
      break;
  }
  throw ConcurrentException(kSetLimit);
}

uint64_t JobQueueImpl::limit(uint8_t limitType) const {
  switch (limitType) {
    case LimitType::EnqueuedJobs: return maxEnqueuedJobs_;
    case LimitType::CrashInfos: return maxCrashInfos_;
    case LimitType::WorkerThreads: return maxWorkerThreads_;
    default: throw ConcurrentException(kSetLimit);
  }
}

void JobQueueImpl::setName(const char* name) { executor_->setName(name); }

void JobQueueImpl::reserveDelayedJob() {
  std::lock_guard lock(stateMutex_);
  const uint64_t limit = maxEnqueuedJobs_;
  if (pool_ != nullptr) {
    // The pool counts the slot like a post, so that racing posts and this one cannot pass the limit
    // together.
    const uint64_t parked = parkedJobs_.size();
    // The pool gets only the room that parked jobs leave: a limit of 10 with 3 parked passes 7.
    // Checking `parked >= limit` first prevents an unsigned wrap.
    if (parked >= limit || !pool_->reserveHeldSlot(limit - parked)) throw ConcurrentException(kReserveLimit);
  } else if (executor_->pendingJobs() + parkedJobs_.size() + reservedDelayedJobs_ >= limit) {
    throw ConcurrentException(kReserveLimit);
  }
  // Reached only once the slot is granted. Each reservation is given back by one enqueueReserved()
  // or releaseDelayedJob().
  ++reservedDelayedJobs_;
}

void JobQueueImpl::releaseDelayedJob() {
  std::lock_guard lock(stateMutex_);
  if (reservedDelayedJobs_ == 0) throw ConcurrentException(kReleaseZero);
  --reservedDelayedJobs_;
  if (pool_ != nullptr) pool_->releaseSlot();
}

uint64_t JobQueueImpl::reservedDelayedJobs() {
  std::lock_guard lock(stateMutex_);
  return reservedDelayedJobs_;
}

// Exceptions from execute() end here. The scope also covers the job's destruction, so a queue
// released by that destructor still sees that it is on its own job's thread.
void JobQueueImpl::runJob(std::unique_ptr<Job>& job, bool discarded) {
  RunningScope scope(this);
  try {
    job->execute(discarded);
    job.reset();
  } catch (...) {
    if (!hasCrashHandler_) {
      job.reset();
      return;
    }
    // Copied first, because the next step moves the job into the record and leaves `job` null.
    const uint64_t id = job->id();
    std::string name = job->name();
    storeCrashInfo(std::make_unique<CrashInfo>(std::move(job), id, std::move(name), std::current_exception()));
  }
}

// Keeps the earliest records: with a limit of 2, the third crash is dropped. The parameter
// outlives the lock guard, so a dropped job is destroyed after `crashMutex_` is free.
void JobQueueImpl::storeCrashInfo(std::unique_ptr<CrashInfo> info) {
  std::lock_guard lock(crashMutex_);
  if (crashInfos_.size() < maxCrashInfos_) crashInfos_.push_back(std::move(info));
  // else the record and its job go with `info`
}

size_t JobQueueImpl::crashInfoCount() {
  std::lock_guard lock(crashMutex_);
  return crashInfos_.size();
}

void JobQueueImpl::setCrashHandler(CrashHandler handler) {
  std::lock_guard lock(crashMutex_);
  // Lets runJob() test for a handler without `crashMutex_`. It must be set before `handler` is
  // moved from.
  hasCrashHandler_ = static_cast<bool>(handler);
  crashHandler_ = std::move(handler);
}

// Takes the records out under the lock, so each is reported at most once. Rethrowing recovers the
// exception as a std::exception for the handler; with no handler set, the records are simply
// dropped.
void JobQueueImpl::reportCrashes() {
  std::deque<std::unique_ptr<CrashInfo>> records;
  CrashHandler handler;
  {
    std::lock_guard lock(crashMutex_);
    records.swap(crashInfos_);
    handler = crashHandler_;
  }
  for (auto& record : records) {
    try {
      std::rethrow_exception(record->exception());
    } catch (const std::exception& e) {
      if (handler) {
        // Handlers run one at a time with the state lock held, so a slow one holds up whatever
        // needs that lock.
        std::lock_guard lock(stateMutex_);
        try {
          handler(*record, e);
        } catch (...) {
          // A failing handler must not stop the report of the other records.
        }
      }
    } catch (...) {
      // Not a standard exception: nothing a handler could be given.
    }
  }
}

}  // namespace qorv::concurrent::impl
