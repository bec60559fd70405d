#include "concurrent/impl/executor_pool.h"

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
template <typename Lock>
void acquire(Lock& lock) {
  for (int i = 0; i < kAcquireSpins; ++i) {
    if (lock.try_lock()) return;
    cpuRelax();
  }
  lock.lock();
}

}  // namespace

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
  // Contexts still pending are destroyed with their jobs, unrun.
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

void ExecutorPool::runFront(std::unique_lock<std::mutex>& lock) {
  PoolJobContext context = std::move(pending_.front());
  pending_.pop_front();
  // Both counters change only under mutex_; plain stores keep the critical section short.
  pendingCount_.store(pending_.size(), std::memory_order_relaxed);
  running_.store(running_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const bool discard = context.discard;
  lock.unlock();
  if (context.job) {
    queue_->runJob(context.job, discard);
  } else {
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "PoolJobContext: execute job failed due to missing job. \n");
  }
  acquire(lock);
  running_.store(running_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  if (idleWaiters_ != 0) idleCondition_.notify_all();
}

void ExecutorPool::flush(bool discard) {
  std::unique_lock lock(mutex_);
  if (discard) {
    for (auto& context : pending_) context.discard = true;
  }
  ++flushers_;
  workCondition_.notify_all();
  const unsigned own = ownRunningJobs();
  // A job of this pool that flushes it runs the waiting jobs itself: with one worker nobody else
  // would.
  if (own != 0) {
    while (!pending_.empty()) runFront(lock);
  }
  waitIdle(lock, [&] { return pending_.empty() && running_ <= own; });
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
  bool wake = false;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    acquire(lock);
    pending_.emplace_back(queue_, std::move(job));
    pendingCount_.store(pending_.size(), std::memory_order_relaxed);
    wake = (dispatching_ || flushers_ > 0) && idleWorkers_ != 0;
  }
  // Woken after the lock is released, so that the worker does not wake into a held lock.
  if (wake) workCondition_.notify_one();
}

uint64_t ExecutorPool::pendingJobs() { return pendingCount_.load(); }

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
    ++idleWorkers_;
    workCondition_.wait(lock, wanted);
    --idleWorkers_;
    // A new name is applied before the next job, so that the job already runs under it.
    if (nameVersion_ != appliedName) continue;
    if (canDispatch()) runFront(lock);
  }
  --aliveWorkers_;
  idleCondition_.notify_all();
  // This worker may have been woken for a job it leaves behind: pass the wake on.
  if (canDispatch()) workCondition_.notify_one();
  lock.unlock();
  notifyThreadStopped();
}

}  // namespace qorv::concurrent::impl
