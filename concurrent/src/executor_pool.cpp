// The back end of a pool of named worker threads, started one at a time.
#include "concurrent/impl/executor_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>

#include "concurrent/futex.h"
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
// How long one idle worker keeps looking for posted jobs before it sleeps: a steady stream of
// posts then does not pay a sleep and a wake-up per job, and an idle pool costs next to nothing.
constexpr std::chrono::nanoseconds kPollTime{2000};
template <typename Lock>
void acquire(Lock& lock) {
  for (int i = 0; i < kAcquireSpins; ++i) {
    if (lock.try_lock()) return;
    cpuRelax();
  }
  lock.lock();
}

// The two halves of ExecutorPool::sleepers_.
constexpr uint64_t kSignal = uint64_t{1} << 32;
uint64_t sleeping(uint64_t word) { return word & 0xffffffffu; }
uint64_t signalled(uint64_t word) { return word >> 32; }

// A link a posting thread writes right after its swap; it may be descheduled in between.
Job* awaitLink(const std::atomic<Job*>& link) noexcept {
  Job* value = link.load(std::memory_order_acquire);
  for (int spins = 0; value == nullptr; ++spins) {
    if (spins < 64) {
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
    value = link.load(std::memory_order_acquire);
  }
  return value;
}

}  // namespace

void JobList::push_back(std::unique_ptr<Job> job) noexcept {
  Job* raw = job.release();
  raw->next_.store(nullptr, std::memory_order_relaxed);
  if (tail_ != nullptr) {
    tail_->next_.store(raw, std::memory_order_relaxed);
  } else {
    head_ = raw;
  }
  tail_ = raw;
}

std::unique_ptr<Job> JobList::pop_front() noexcept {
  Job* raw = head_;
  if (raw == tail_) {
    head_ = tail_ = nullptr;
  } else {
    head_ = awaitLink(raw->next_);
  }
  return std::unique_ptr<Job>(raw);
}

void JobList::prepend(JobList& front) noexcept {
  if (front.empty()) return;
  front.tail_->next_.store(head_, std::memory_order_relaxed);
  if (tail_ == nullptr) tail_ = front.tail_;
  head_ = front.head_;
  front.head_ = front.tail_ = nullptr;
}

void JobList::swap(JobList& other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
}

void JobList::clear() noexcept {
  while (!empty()) pop_front();
}

bool JobList::pushPosted(std::atomic<Job*>& newest, std::unique_ptr<Job>& job, bool& wasEmpty) noexcept {
  Job* raw = job.get();
  raw->next_.store(nullptr, std::memory_order_relaxed);
  raw->oldest_.store(nullptr, std::memory_order_relaxed);
  Job* before = newest.load(std::memory_order_relaxed);
  do {
    if (before == closedMark()) return false;
  } while (!newest.compare_exchange_weak(before, raw, std::memory_order_seq_cst, std::memory_order_relaxed));
  job.release();
  wasEmpty = before == nullptr;
  if (wasEmpty) {
    raw->oldest_.store(raw, std::memory_order_release);
  } else {
    // `before` stays alive until it is linked: whoever takes it waits for that link first.
    raw->oldest_.store(awaitLink(before->oldest_), std::memory_order_release);
    before->next_.store(raw, std::memory_order_release);
  }
  return true;
}

void JobList::appendPosted(Job* newest) noexcept {
  if (newest == nullptr || newest == closedMark()) return;
  Job* oldest = awaitLink(newest->oldest_);
  if (tail_ != nullptr) {
    tail_->next_.store(oldest, std::memory_order_relaxed);
  } else {
    head_ = oldest;
  }
  tail_ = newest;
}

ExecutorPool::~ExecutorPool() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Normally the queue deactivated the pool already; after a failed activation it did not, and
    // the workers would wait for ever.
    targetWorkers_ = 0;
    wakeAll();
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
  // Jobs still waiting are destroyed unrun.
  pending_.appendPosted(posted_.exchange(JobList::closedMark()));
}

void ExecutorPool::waitIdle(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  ++idleWaiters_;
  idleCondition_.wait(lock, done);
  --idleWaiters_;
}

void ExecutorPool::activate() {
  std::lock_guard lock(mutex_);
  if (targetWorkers_ != 0) return;
  targetWorkers_ = configuredWorkers_;
  // Every worker is made here rather than each by the one before it: that chain cost a thread
  // hand-over per worker (milliseconds apiece on a loaded machine) on every program's start-up.
  // Only a first worker that cannot be made fails the activation; after that the pool goes on
  // with the workers it got, as it does when a worker cannot make another. Either way the count
  // of workers meets the target when this returns: nothing is left to wait for.
  spawnWorker();
  while (aliveWorkers_ < targetWorkers_) spawnWorkerOrLog();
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

void ExecutorPool::spawnWorkerOrLog() {
  try {
    spawnWorker();
  } catch (const std::exception& e) {
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "ExecutorPool: failed to start a worker thread (%s)", e.what());
  }
}

void ExecutorPool::start() {
  std::lock_guard lock(mutex_);
  dispatching_ = true;
  ++startEpoch_;
  wakeAll();
}

uint64_t ExecutorPool::suspend() {
  std::lock_guard lock(mutex_);
  dispatching_ = false;
  wakeAll();
  return startEpoch_;
}

void ExecutorPool::awaitSuspended(uint64_t token) {
  std::unique_lock lock(mutex_);
  const unsigned own = ownRunningJobs();
  waitIdle(lock, [&] { return running_ <= own || startEpoch_ != token; });
}

void ExecutorPool::runContext(std::unique_ptr<Job>& job) {
  queue_->runJob(job, discarding_.load() != 0);
}

bool ExecutorPool::postedWaiting() const noexcept {
  Job* head = posted_.load();
  return head != nullptr && head != JobList::closedMark();
}

void ExecutorPool::takePosted() {
  // Only a holder of mutex_ closes the intake or takes posted jobs: what is there stays there.
  if (!postedWaiting()) return;
  pending_.appendPosted(posted_.exchange(nullptr));
}

void ExecutorPool::openIntake() {
  std::lock_guard lock(mutex_);
  Job* closed = JobList::closedMark();
  posted_.compare_exchange_strong(closed, nullptr);
}

void ExecutorPool::closeIntake() {
  std::lock_guard lock(mutex_);
  pending_.appendPosted(posted_.exchange(JobList::closedMark()));
}

ExecutorPool::Post ExecutorPool::post(std::unique_ptr<Job>& job, uint64_t limit) {
  if (posted_.load(std::memory_order_relaxed) == JobList::closedMark()) return Post::Closed;
  if (!reserveSlot(limit)) return Post::Full;
  bool wasEmpty = false;
  if (!JobList::pushPosted(posted_, job, wasEmpty)) {
    // Closed after the job was counted: the queue takes it the slow way.
    given_.fetch_add(1);
    return Post::Closed;
  }
  // Whoever finds no posted job waiting wakes a sleeper, unless a worker is polling: that one
  // looks again before it sleeps. The rest of a burst finds a worker awake or signalled.
  if (wasEmpty && !polling_.load()) wakeOne();
  return Post::Accepted;
}

bool ExecutorPool::reserveSlot(uint64_t limit) {
  uint64_t counted = counted_.load(std::memory_order_relaxed);
  for (;;) {
    // `taken_` and `given_` only grow: older values of them give an upper bound of the waiting jobs.
    const uint64_t done = takenSeen_.load(std::memory_order_relaxed) + given_.load(std::memory_order_relaxed);
    if (counted < done || counted - done >= limit) {
      // Near the limit, or `counted` is stale: count exactly. Read in this order, every job taken
      // or slot given back is already counted.
      const uint64_t taken = taken_.load();
      takenSeen_.store(taken, std::memory_order_relaxed);
      const uint64_t given = given_.load();
      counted = counted_.load();
      if (counted - taken - given >= limit) return false;
    }
    if (counted_.compare_exchange_weak(counted, counted + 1)) return true;
  }
}

bool ExecutorPool::reserveHeldSlot(uint64_t limit) {
  if (!reserveSlot(limit)) return false;
  ++heldSlots_;
  return true;
}

void ExecutorPool::releaseSlot() {
  --heldSlots_;
  ++given_;
}

void ExecutorPool::postReserved(std::unique_ptr<Job> job) {
  --heldSlots_;
  bool wasEmpty = false;
  if (JobList::pushPosted(posted_, job, wasEmpty)) {
    if (wasEmpty) wakeOne();
    return;
  }
  // The queue keeps its intake open while it hands over reserved jobs; were it closed, the job
  // would still go behind everything posted before it.
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(job));
  }
  wakeOne();
}

uint64_t ExecutorPool::waitingJobs() const noexcept {
  const uint64_t done = taken_.load() + given_.load();
  const uint64_t counted = counted_.load();
  return counted > done ? counted - done : 0;
}

uint64_t ExecutorPool::pendingJobs() {
  const uint64_t done = taken_.load() + given_.load() + heldSlots_.load();
  const uint64_t counted = counted_.load();
  return counted > done ? counted - done : 0;
}

void ExecutorPool::countTaken() noexcept {
  // One writer at a time (see `taken_`): no read-modify-write needed.
  taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::unique_ptr<Job> ExecutorPool::startNext(JobList& from) {
  std::unique_ptr<Job> job = from.pop_front();
  ++running_;  // before the waiting count drops, so that no waiter sees neither
  countTaken();
  return job;
}

void ExecutorPool::runFront(std::unique_lock<std::mutex>& lock) {
  takePosted();
  std::unique_ptr<Job> job = startNext(pending_);
  // More waiting: the next sleeper takes the next job, and wakes the one after it.
  const bool more = !pending_.empty();
  lock.unlock();
  if (more) wakeOne();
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
  // Counted as running for the whole batch, and the dispatch checked before every job: a stop
  // waits for the batch to end, so no job of it starts after that stop returned.
  ++running_;
  batchActive_ = true;
  batchOwner_ = std::this_thread::get_id();
  do {
    takePosted();
    batch_.swap(pending_);
    lock.unlock();
    while (!batch_.empty() && batchMayContinue()) {
      std::unique_ptr<Job> job = batch_.pop_front();
      // The next job was written on the posting thread: fetched while this one runs.
      if (Job* next = batch_.front()) __builtin_prefetch(next);
      countTaken();
      runContext(job);
      job.reset();
    }
    acquire(lock);
  } while (batch_.empty() && batchMayContinue() && (!pending_.empty() || postedWaiting()));
  // What was not started goes back ahead of anything handed over meanwhile.
  pending_.prepend(batch_);
  batchActive_ = false;
  batchOwner_ = std::thread::id();
  --running_;
  if (idleWaiters_ != 0) idleCondition_.notify_all();
  // Workers added meanwhile waited for the batch to end.
  if (canDispatch()) wakeAll();
}

void ExecutorPool::flush(bool discard) {
  std::unique_lock lock(mutex_);
  takePosted();
  if (discard) ++discarding_;
  ++flushers_;
  wakeAll();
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
    // Another thread's batch runs older jobs, and is the only one to take jobs meanwhile.
    while (!batchActive_ || batchOwner_ == std::this_thread::get_id()) {
      takePosted();
      if (pending_.empty()) break;
      runFront(lock);
    }
  }
  waitIdle(lock, [&] { return pending_.empty() && !postedWaiting() && running_ <= own; });
  if (discard) --discarding_;
  --flushers_;
  wakeAll();
}

void ExecutorPool::deactivate() {
  std::unique_lock lock(mutex_);
  targetWorkers_ = 0;
  dispatching_ = false;
  wakeAll();
  // A worker deactivating its own pool leaves after its job.
  const uint64_t own = ownRunningJobs() != 0 ? 1 : 0;
  waitIdle(lock, [&] { return aliveWorkers_ <= own; });
}

void ExecutorPool::enqueue(std::unique_ptr<Job> job) {
  if (!job) {
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "PoolJobContext: execute job failed due to missing job. \n");
    return;
  }
  ++counted_;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    acquire(lock);
    takePosted();
    pending_.push_back(std::move(job));
  }
  wakeOne();
}

void ExecutorPool::setWorkerCount(uint64_t count) {
  if (count == 0) return;
  std::lock_guard lock(mutex_);
  configuredWorkers_ = count;
  if (targetWorkers_ == 0) return;
  targetWorkers_ = count;
  wakeAll();
  spawnWorker();
}

void ExecutorPool::setName(const char* name) {
  ExecutorBase::setName(name);
  std::lock_guard lock(mutex_);
  wakeAll();
}

void ExecutorPool::wakeOne() noexcept {
  uint64_t word = sleepers_.load();
  do {
    if (sleeping(word) <= signalled(word)) return;  // nobody asleep, or every sleeper signalled
  } while (!sleepers_.compare_exchange_weak(word, word + kSignal));
  wakeCount_.fetch_add(1);
  futex_wake(wakeCount_, 1);
}

void ExecutorPool::wakeAll() noexcept {
  wakeCount_.fetch_add(1);
  if (sleeping(sleepers_.load()) != 0) futex_wake(wakeCount_, INT_MAX);
}

template <typename Wanted>
void ExecutorPool::sleepUnless(std::unique_lock<std::mutex>& lock, const Wanted& wanted) {
  // Counted as a sleeper before the last look: a post that this look misses sees the sleeper and
  // changes `wakeCount_`, so the wait below returns at once.
  sleepers_.fetch_add(1);
  const uint32_t wakeCount = wakeCount_.load();
  if (!wanted()) {
    lock.unlock();
    futex_wait(wakeCount_, wakeCount);
    acquire(lock);
  }
  // Whichever sleeper wakes settles one signal: an over-count would hold back a needed wake.
  uint64_t word = sleepers_.load();
  uint64_t next = 0;
  do {
    const uint64_t left = sleeping(word) - 1;
    const uint64_t owed = std::min(signalled(word) > 0 ? signalled(word) - 1 : 0, left);
    next = (owed << 32) | left;
  } while (!sleepers_.compare_exchange_weak(word, next));
}

void ExecutorPool::pollBeforeSleeping(std::unique_lock<std::mutex>& lock) {
  bool expected = false;
  if (kPollTime.count() == 0 || !polling_.compare_exchange_strong(expected, true)) return;
  // Only the holder of `polling_` reaches pollSpin_. A poll that keeps failing (the poster shares
  // this worker's only processor, and cannot run while it polls) is skipped for a while.
  if (pollSpin_.worth_trying()) {
    lock.unlock();
    // Whatever arrives is taken under the lock afterwards.
    const auto until = std::chrono::steady_clock::now() + kPollTime;
    for (int i = 1; !postedWaiting(); ++i) {
      cpuRelax();
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    pollSpin_.spun(postedWaiting());
    polling_ = false;
    acquire(lock);
    return;
  }
  polling_ = false;
}

void ExecutorPool::workerLoop() {
  notifyThreadStarted();
  std::unique_lock lock(mutex_);
  const uint64_t number = workerSerial_++;
  uint64_t appliedName = nameVersion_ - 1;
  while (aliveWorkers_ <= targetWorkers_) {
    if (aliveWorkers_ < targetWorkers_) spawnWorkerOrLog();
    if (nameVersion_ != appliedName) {
      appliedName = nameVersion_;
      if (name_) setCurrentThreadName((*name_ + "-" + std::to_string(number)).c_str());
    }
    const auto wanted = [&] {
      return targetWorkers_ == 0 || aliveWorkers_ < targetWorkers_ || canDispatch() || nameVersion_ != appliedName;
    };
    if (!wanted()) {
      pollBeforeSleeping(lock);
      while (!wanted()) sleepUnless(lock, wanted);
    }
    // A new name is applied before the next job, so that the job already runs under it.
    if (nameVersion_ != appliedName) continue;
    if (!canDispatch()) continue;
    if (batchMayContinue()) {
      runBatch(lock);
    } else {
      runFront(lock);
    }
  }
  --aliveWorkers_;
  // Of the waits, only a deactivation waits for workers to leave, and only for the last one (or
  // all but the deactivating worker itself): waking it for each worker that leaves before cost
  // the stopping thread a sleep and a wake-up per worker.
  if (idleWaiters_ != 0 && aliveWorkers_ <= 1) idleCondition_.notify_all();
  lock.unlock();
  // This worker may have been woken for a job it leaves behind: pass the wake on.
  wakeOne();
  notifyThreadStopped();
}

}  // namespace qorv::concurrent::impl
