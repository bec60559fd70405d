#pragma once
// A pool of named worker threads ("<queue>-<n>") that the pool starts itself, one at a time: each
// new worker starts the next until the wanted count is reached.

#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "concurrent/adaptive_spin.h"
#include "concurrent/impl/executor_base.h"

namespace qorv::concurrent::impl {

// Jobs in hand-over order, linked through the jobs themselves: a post allocates nothing, and a
// worker takes or hands back a whole list at once. Owns its jobs; those left are destroyed unrun.
// A list may end in posted jobs whose links their posting threads are still writing: taking a
// job waits for its link (a few instructions of the poster).
class JobList {
 public:
  JobList() = default;
  ~JobList() { clear(); }
  JobList(const JobList&) = delete;
  JobList& operator=(const JobList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(std::unique_ptr<Job> job) noexcept;
  std::unique_ptr<Job> pop_front() noexcept;
  // The job pop_front() gives next, or nullptr.
  Job* front() const noexcept { return head_; }
  // Puts every job of `front` before this list's jobs; `front` ends empty.
  void prepend(JobList& front) noexcept;
  void swap(JobList& other) noexcept;
  void clear() noexcept;

  // Posted jobs: one atomic word holds the newest, or kClosed while the intake is closed. A post
  // swaps its job in and then links the job it came after to it, so the jobs of a run of posts
  // are in order from the first (which every job of the run knows) to the newest.
  static bool pushPosted(std::atomic<Job*>& newest, std::unique_ptr<Job>& job, bool& wasEmpty) noexcept;
  // Appends the run of posted jobs that ends in `newest` (nullptr or the closed mark: none).
  void appendPosted(Job* newest) noexcept;
  static Job* closedMark() noexcept { return reinterpret_cast<Job*>(uintptr_t{1}); }

 private:
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
};

class ExecutorPool final : public virtual ExecutorBase {
 public:
  explicit ExecutorPool(JobQueueImpl* queue) : ExecutorBase(queue) {}
  ~ExecutorPool() override;

  void activate() override;
  void start() override;
  void flush(bool discard) override;
  void deactivate() override;
  // Counts the job in (no limit) and hands it over under the pool's lock, behind every job posted
  // before it. The queue uses it for jobs it held back during a flush.
  void enqueue(std::unique_ptr<Job> job) override;
  uint64_t pendingJobs() override;
  uint64_t runningJobs() override { return running_.load(); }
  void setWorkerCount(uint64_t count) override;
  void setName(const char* name) override;
  uint64_t suspend() override;
  void awaitSuspended(uint64_t token) override;

  // The queue's post path, without any lock: counts the job against `limit` waiting jobs and hands
  // it over. Closed (the job stays with the caller) while the queue keeps its intake closed: before
  // activation, from a deactivation on, and during a flush.
  enum class Post : uint8_t { Accepted, Full, Closed };
  Post post(std::unique_ptr<Job>& job, uint64_t limit);
  // Jobs counted against the waiting-job limit: handed over and not started, plus held slots.
  uint64_t waitingJobs() const noexcept;
  // Under the queue's state lock: the intake follows "activated and not flushing". Closing takes in
  // every job posted so far, so that what the queue does next (flush, deactivate) covers them.
  void openIntake();
  void closeIntake();
  // Slots of the waiting-job limit held for delayed jobs, under the queue's state lock. A slot is
  // counted like a posted job, so that posts racing a reservation cannot pass the limit together.
  bool reserveHeldSlot(uint64_t limit);
  void releaseSlot();
  // Turns a held slot into the job; the intake is open.
  void postReserved(std::unique_ptr<Job> job);

  // Worker threads counted alive now, and the count wanted (0 while not activated).
  uint64_t aliveWorkers() const noexcept { return aliveWorkers_.load(); }
  uint64_t targetWorkers() const noexcept { return targetWorkers_.load(); }

 private:
  void spawnWorker();  // under mutex_
  // spawnWorker, telling a failure in the log instead of raising it; under mutex_.
  void spawnWorkerOrLog();
  void workerLoop();
  bool dispatchOpen() const { return dispatching_ || flushers_ > 0; }
  bool postedWaiting() const noexcept;
  bool canDispatch() const { return dispatchOpen() && (!pending_.empty() || postedWaiting()) && !batchActive_; }
  // Under mutex_: moves the posted jobs to the end of pending_.
  void takePosted();
  // Runs the first pending job; mutex_ is held on entry and exit, released while it runs.
  void runFront(std::unique_lock<std::mutex>& lock);
  // The only worker takes every waiting job at once and runs them without the lock, one after
  // the other, batch after batch, until none waits or something asks it to stop; what it did not
  // start goes back to the front.
  void runBatch(std::unique_lock<std::mutex>& lock);
  bool batchMayContinue() const;
  // Takes the first job of `from` (pending_ under mutex_, or the batch) and counts it running.
  std::unique_ptr<Job> startNext(JobList& from);
  void countTaken() noexcept;
  // Counts one more job or slot unless `limit` are waiting.
  bool reserveSlot(uint64_t limit);
  void runContext(std::unique_ptr<Job>& job);
  void waitIdle(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
  void pollBeforeSleeping(std::unique_lock<std::mutex>& lock);
  // Sleeping workers: wakeOne signals one sleeper that no signal is on its way to yet, from any
  // thread and without mutex_; wakeAll wakes every sleeper and is called under mutex_ after a
  // change the workers wait for.
  void wakeOne() noexcept;
  void wakeAll() noexcept;
  // Sleeps (mutex_ released) until woken, unless `wanted` holds after the worker counted itself
  // as a sleeper. May return without a reason; the caller looks again.
  template <typename Wanted>
  void sleepUnless(std::unique_lock<std::mutex>& lock, const Wanted& wanted);

  std::atomic<bool> dispatching_{false};
  std::atomic<uint64_t> flushers_{0};  // flushes in progress dispatch whatever `dispatching_` says
  uint64_t startEpoch_ = 0;            // counts start() calls, for awaitSuspended
  JobList pending_;                    // older than every posted job
  // Discarding flushes in progress: every job started meanwhile was handed over before the queue
  // closed its intake for the deactivation, and runs discarded.
  std::atomic<uint64_t> discarding_{0};
  // Kept on cache lines of their own: posters, workers and the polling worker touch them all the
  // time, and should not slow each other down through neighbouring fields.
  // The newest posted job (see JobList::pushPosted), or the closed mark; posts go here and
  // nowhere else.
  alignas(64) std::atomic<Job*> posted_{JobList::closedMark()};
  // Waiting jobs for the limit are the difference of counters that only grow, so that a post needs
  // one compare-and-swap and no lock: `counted_` (posts and held slots, written by posters),
  // `taken_` (jobs started, written by one thread at a time: the batch owner, or a holder of
  // mutex_ while no batch runs) and `given_` (held slots given back, and posts counted but turned
  // away by a closed intake).
  alignas(64) std::atomic<uint64_t> counted_{0};
  // A value `taken_` had lately: a post reads it instead of `taken_` while the bound it gives is
  // below the limit.
  std::atomic<uint64_t> takenSeen_{0};
  std::atomic<uint64_t> given_{0};
  std::atomic<uint64_t> heldSlots_{0};
  alignas(64) std::atomic<uint64_t> taken_{0};
  alignas(64) std::atomic<uint64_t> running_{0};
  // Touched only by the worker that runs the batch (and under mutex_ when it hands it back).
  alignas(64) JobList batch_;
  std::atomic<bool> batchActive_{false};
  std::thread::id batchOwner_;
  uint64_t configuredWorkers_ = 1;
  std::atomic<uint64_t> targetWorkers_{0};
  std::atomic<uint64_t> aliveWorkers_{0};
  // Stop, flush, activate and deactivate wait on idleCondition_, which is signalled only while one
  // of them waits (idleWaiters_).
  std::condition_variable idleCondition_;
  std::atomic<uint64_t> idleWaiters_{0};
  // Workers sleep on `wakeCount_` (a futex word that every wake changes). `sleepers_` holds the
  // workers going to sleep or asleep (low half) and the signals sent to them and not yet taken up
  // (high half): a burst of posts signals a sleeper once.
  alignas(64) std::atomic<uint64_t> sleepers_{0};
  std::atomic<uint32_t> wakeCount_{0};
  std::atomic<bool> polling_{false};  // one idle worker at a time polls before it sleeps
  adaptive_spin pollSpin_;            // used by the worker that set `polling_`
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> workerSerial_{0};
};

}  // namespace qorv::concurrent::impl
