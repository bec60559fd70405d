#include "concurrent/impl/executor_pool.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>

#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/logger.h"
#include "concurrent/thread_support.h"

namespace qorv::concurrent::impl {
namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The pool's lock is held only for a few instructions at a time: a short spin usually gets it
// without the cost of sleeping in the kernel and being woken again.
constexpr int kAcquireSpins = 64;
// How long one idle worker keeps looking for new jobs before it sleeps: a steady stream of posts
// then does not pay a sleep and a wake-up per job.
constexpr int kPollSpins = 1000;
template <typename Lock>
void acquire(Lock& lock) {
  for (int i = 0; i < kAcquireSpins; ++i) {
    if (lock.try_lock()) return;
    cpuRelax();
  }
  lock.lock();
}

}  // namespace

void JobList::push_back(std::unique_ptr<Job> job, uint64_t sequence) noexcept {
  Job* raw = job.release();
  raw->next_ = nullptr;
  raw->sequence_ = sequence;
  if (tail_ != nullptr) {
    tail_->next_ = raw;
  } else {
    head_ = raw;
  }
  tail_ = raw;
  ++size_;
}

std::unique_ptr<Job> JobList::pop_front() noexcept {
  Job* raw = head_;
  head_ = raw->next_;
  if (head_ == nullptr) tail_ = nullptr;
  raw->next_ = nullptr;
  --size_;
  return std::unique_ptr<Job>(raw);
}

void JobList::prepend(JobList& front) noexcept {
  if (front.empty()) return;
  front.tail_->next_ = head_;
  if (tail_ == nullptr) tail_ = front.tail_;
  head_ = front.head_;
  size_ += front.size_;
  front.head_ = front.tail_ = nullptr;
  front.size_ = 0;
}

void JobList::swap(JobList& other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(size_, other.size_);
}

void JobList::clear() noexcept {
  while (!empty()) pop_front();
}

ExecutorPool::~ExecutorPool() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Normally the queue deactivated the pool already; after a failed activation it did not, and
    // the workers would wait for ever.
    targetWorkers_ = 0;
    workCondition_.notify_all();
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (!thread.joinable()) {
      logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "PoolJobContext: workerThread is not joinable. \n");
      continue;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Jobs still pending are destroyed unrun.
}

void ExecutorPool::waitIdle(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  ++idleWaiters_;
  idleCondition_.wait(lock, done);
  --idleWaiters_;
}

void ExecutorPool::activate() {
  std::unique_lock lock(mutex_);
  if (targetWorkers_ != 0) return;
  targetWorkers_ = configuredWorkers_;
  spawnWorker();
  waitIdle(lock, [&] { return aliveWorkers_ >= targetWorkers_; });
}

void ExecutorPool::spawnWorker() {
  if (aliveWorkers_ >= targetWorkers_) return;
  ++aliveWorkers_;
  idleCondition_.notify_all();
  try {
    threads_.emplace_back(&ExecutorPool::workerLoop, this);
  } catch (...) {
    // Count only threads that exist, and want no more than exist, so that nobody waits for a
    // worker that will never come.
    --aliveWorkers_;
    targetWorkers_ = aliveWorkers_.load();
    idleCondition_.notify_all();
    throw;
  }
}

void ExecutorPool::start() {
  std::lock_guard lock(mutex_);
  dispatching_ = true;
  ++startEpoch_;
  workCondition_.notify_all();
}

uint64_t ExecutorPool::suspend() {
  std::lock_guard lock(mutex_);
  dispatching_ = false;
  workCondition_.notify_all();
  return startEpoch_;
}

void ExecutorPool::awaitSuspended(uint64_t token) {
  std::unique_lock lock(mutex_);
  const unsigned own = ownRunningJobs();
  waitIdle(lock, [&] { return running_ <= own || startEpoch_ != token; });
}

void ExecutorPool::runContext(std::unique_ptr<Job>& job) {
  const bool discard = JobList::sequence(*job) <= discardUpTo_.load();
  queue_->runJob(job, discard);
}

// After a job ran without mutex_: waiters for "no job running" re-check under the lock. The
// counter changes before the waiter count is read, and a waiter counts itself before it checks, so
// one of the two always sees the other.
void ExecutorPool::jobFinished() {
  --running_;
  if (idleWaiters_ != 0) {
    std::unique_lock lock(mutex_);
    idleCondition_.notify_all();
  }
}

uint64_t ExecutorPool::pendingJobs() {
  // `taken_` first: it never passes `handedOver_`, so the difference never wraps.
  const uint64_t taken = taken_.load();
  return handedOver_.load() - taken;
}

uint64_t ExecutorPool::pendingJobsForLimit(uint64_t limit) {
  // `taken_` only grows: an older value of it gives an upper bound.
  const uint64_t seen = takenSeen_.load(std::memory_order_relaxed);
  const uint64_t bound = handedOver_.load() - seen;
  if (bound < limit) return bound;
  const uint64_t taken = taken_.load();
  takenSeen_.store(taken, std::memory_order_relaxed);
  return handedOver_.load() - taken;
}

std::unique_ptr<Job> ExecutorPool::startNext(JobList& from) {
  std::unique_ptr<Job> job = from.pop_front();
  ++running_;  // before the pending count drops, so that no waiter sees neither
  ++taken_;
  return job;
}

void ExecutorPool::runFront(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<Job> job = startNext(pending_);
  lock.unlock();
  runContext(job);
  job.reset();
  acquire(lock);
  --running_;
  if (idleWaiters_ != 0) idleCondition_.notify_all();
}

bool ExecutorPool::batchMayContinue() const {
  return dispatchOpen() && targetWorkers_ == 1 && aliveWorkers_ == 1;
}

void ExecutorPool::runBatch(std::unique_lock<std::mutex>& lock) {
  batch_.swap(pending_);
  batchActive_ = true;
  batchOwner_ = std::this_thread::get_id();
  lock.unlock();
  while (!batch_.empty()) {
    // Counted as running before the check: a stop that sees no job running has already closed
    // the dispatch this check reads, so the job cannot start after that stop returned.
    ++running_;
    if (!batchMayContinue()) {
      jobFinished();
      break;
    }
    std::unique_ptr<Job> job = batch_.pop_front();
    ++taken_;
    runContext(job);
    job.reset();
    jobFinished();
  }
  acquire(lock);
  // What was not started goes back ahead of anything enqueued meanwhile.
  pending_.prepend(batch_);
  batchActive_ = false;
  batchOwner_ = std::thread::id();
  if (!pending_.empty()) workCondition_.notify_all();
  if (idleWaiters_ != 0) idleCondition_.notify_all();
}

void ExecutorPool::flush(bool discard) {
  std::unique_lock lock(mutex_);
  if (discard) discardUpTo_ = nextSequence_ - 1;
  ++flushers_;
  workCondition_.notify_all();
  const unsigned own = ownRunningJobs();
  // A job of this pool that flushes it runs the waiting jobs itself: with one worker nobody else
  // would. The batch it may be part of comes first, in order.
  if (own != 0) {
    if (batchActive_ && batchOwner_ == std::this_thread::get_id()) {
      while (!batch_.empty()) {
        std::unique_ptr<Job> job = startNext(batch_);
        lock.unlock();
        runContext(job);
        job.reset();
        acquire(lock);
        --running_;
      }
    }
    while (!pending_.empty()) runFront(lock);
  }
  waitIdle(lock, [&] { return pendingJobs() == 0 && running_ <= own; });
  --flushers_;
  workCondition_.notify_all();
}

void ExecutorPool::deactivate() {
  std::unique_lock lock(mutex_);
  targetWorkers_ = 0;
  dispatching_ = false;
  workCondition_.notify_all();
  // A worker deactivating its own pool leaves after its job.
  const uint64_t own = ownRunningJobs() != 0 ? 1 : 0;
  waitIdle(lock, [&] { return aliveWorkers_ <= own; });
}

void ExecutorPool::enqueue(std::unique_ptr<Job> job) {
  if (!job) {
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "PoolJobContext: execute job failed due to missing job. \n");
    return;
  }
  bool wake = false;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    acquire(lock);
    pending_.push_back(std::move(job), nextSequence_++);
    ++handedOver_;
    // Workers that are awake and not running a job take waiting jobs before they sleep; a sleeper
    // is woken only for jobs beyond those. Fewer threads then contend for the lock when jobs are
    // short, and a job that blocks still counts as running, so the next one gets a worker.
    // running_ is read only when someone sleeps: the busy workers write it all the time.
    // Sleepers already signalled count as awake.
    if (idleWorkers_ > wakesOwed_ && dispatchOpen()) {
      const uint64_t sleeping = idleWorkers_ - wakesOwed_;
      const uint64_t awake = aliveWorkers_ - std::min<uint64_t>(sleeping, aliveWorkers_);
      const uint64_t running = running_;
      const uint64_t free = awake > running ? awake - running : 0;
      wake = pending_.size() > free;
      if (wake) ++wakesOwed_;
    }
  }
  // Woken after the lock is released, so that the worker does not wake into a held lock.
  if (wake) workCondition_.notify_one();
}

void ExecutorPool::setWorkerCount(uint64_t count) {
  if (count == 0) return;
  std::lock_guard lock(mutex_);
  configuredWorkers_ = count;
  if (targetWorkers_ == 0) return;
  targetWorkers_ = count;
  workCondition_.notify_all();
  spawnWorker();
}

void ExecutorPool::setName(const char* name) {
  ExecutorBase::setName(name);
  std::lock_guard lock(mutex_);
  workCondition_.notify_all();
}

void ExecutorPool::pollBeforeSleeping(std::unique_lock<std::mutex>& lock) {
  bool expected = false;
  if (!polling_.compare_exchange_strong(expected, true)) return;
  lock.unlock();
  // A few microseconds; whatever arrives is taken under the lock afterwards.
  for (int i = 0; i < kPollSpins && pendingJobs() == 0; ++i) cpuRelax();
  polling_ = false;
  acquire(lock);
}

void ExecutorPool::workerLoop() {
  notifyThreadStarted();
  std::unique_lock lock(mutex_);
  const uint64_t number = workerSerial_++;
  uint64_t appliedName = nameVersion_ - 1;
  while (aliveWorkers_ <= targetWorkers_) {
    if (aliveWorkers_ < targetWorkers_) {
      try {
        spawnWorker();
      } catch (const std::exception& e) {
        logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "ExecutorPool: failed to start a worker thread (%s)", e.what());
      }
    }
    if (nameVersion_ != appliedName) {
      appliedName = nameVersion_;
      if (name_) setCurrentThreadName((*name_ + "-" + std::to_string(number)).c_str());
    }
    const auto wanted = [&] {
      return targetWorkers_ == 0 || aliveWorkers_ < targetWorkers_ || canDispatch() || nameVersion_ != appliedName;
    };
    if (!wanted()) pollBeforeSleeping(lock);
    ++idleWorkers_;
    while (!wanted()) {
      workCondition_.wait(lock);
      // Whichever sleeper wakes settles one signal: an over-count would hold back a needed wake.
      if (wakesOwed_ != 0) --wakesOwed_;
    }
    --idleWorkers_;
    // A new name is applied before the next job, so that the job already runs under it.
    if (nameVersion_ != appliedName) continue;
    if (!canDispatch()) continue;
    if (pending_.size() > 1 && batchMayContinue()) {
      runBatch(lock);
    } else {
      runFront(lock);
    }
  }
  --aliveWorkers_;
  idleCondition_.notify_all();
  // This worker may have been woken for a job it leaves behind: pass the wake on.
  if (canDispatch()) workCondition_.notify_one();
  lock.unlock();
  notifyThreadStopped();
}

}  // namespace qorv::concurrent::impl
