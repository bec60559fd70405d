// DpQueue: a named pool queue for callables, run at once or after a delay.
#include "concurrent/dp_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "concurrent/delayed_job.h"
#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/logger.h"
#include "concurrent/thread_support.h"
#include "concurrent/delayed_job_timer.h"

namespace qorv::concurrent {
namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t dueAfter(int64_t now, int64_t delayMs) {
  const __int128 due = static_cast<__int128>(now) + static_cast<__int128>(delayMs) * 1000000;
  return static_cast<int64_t>(std::clamp<__int128>(due, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
}

// Earliest due on top.
bool laterDue(const std::unique_ptr<DelayedJob>& a, const std::unique_ptr<DelayedJob>& b) { return a->due > b->due; }

void logError(const char* format, const char* text) {
  logMessage(loggerSink(), static_cast<int>(LogLevel::Error), format, text);
}

}  // namespace

// The state of one DpQueue. Locks, outermost first: armMutex_ (serialises arming the timer; only
// ever tried, never waited for, on the timer's thread), mutex_ (the delayed jobs), the job queue's
// state lock, the timer's lock. No lock of this class is held while the timer is stopped or while
// posted functions run.
class DpQueueImpl {
 public:
  DpQueueImpl(const std::string& name, uint64_t workers, uint64_t limit) : queue(StartupState::Created, ExecutorBackend::Pool) {
    queue.setName(name.c_str());
    queue.setLimit(LimitType::WorkerThreads, std::clamp<uint64_t>(workers, 1, 8));
    queue.setLimit(LimitType::EnqueuedJobs, limit);
    queue.activate();
    queue.start();
    timer_.setName(name + "-timer");
  }

  void bindTimer(const std::weak_ptr<DpQueueImpl>& self) {
    timer_.setCallback([self] {
      if (auto strong = self.lock()) strong->onTimer();
    });
  }

  bool async(const std::function<void(bool)>& function) {
    try {
      queue.enqueue(std::make_unique<impl::LambdaJob>(function, std::string()));
      return true;
    } catch (const std::exception& e) {
      logError("DpQueueImpl: async function enqueue failed (%s)", e.what());
      return false;
    }
  }

  std::string asyncAfter(int64_t delayMs, const std::function<void(bool)>& function, const std::string& name) {
    std::string jobName;
    bool earliest = false;
    {
      std::lock_guard lock(mutex_);
      try {
        queue.reserveDelayedJob();
      } catch (const std::exception& e) {
        logError("DpQueueImpl: asyncAfter function enqueue failed (%s)", e.what());
        return {};
      }
      auto job = std::make_unique<DelayedJob>(name, dueAfter(nowNs(), delayMs), function);
      jobName = job->name();
      earliest = delayedJobs_.empty() || job->due < delayedJobs_.front()->due;
      delayedJobs_.push_back(std::move(job));
      std::push_heap(delayedJobs_.begin(), delayedJobs_.end(), laterDue);
    }
    // Re-armed outside mutex_: stopping the timer joins its thread, which may be waiting for it.
    if (earliest) rearm();
    return jobName;
  }

  void wait() {
    {
      std::unique_lock lock(mutex_);
      condition_.wait(lock, [&] { return delayedJobs_.empty(); });
    }
    // Flushed outside mutex_, so that running jobs may still post delayed jobs.
    queue.drain();
  }

  // The due jobs go to the queue, earliest first, and the timer is armed for the next one.
  void onTimer() {
    std::vector<std::unique_ptr<Job>> refused;
    {
      std::lock_guard lock(mutex_);
      const int64_t now = nowNs();
      while (!delayedJobs_.empty() && delayedJobs_.front()->due <= now) {
        std::pop_heap(delayedJobs_.begin(), delayedJobs_.end(), laterDue);
        auto delayed = std::move(delayedJobs_.back());
        delayedJobs_.pop_back();
        std::unique_ptr<Job> job = std::make_unique<impl::LambdaJob>(std::move(delayed->function), delayed->name());
        if (!queue.enqueueReserved(job)) refused.push_back(std::move(job));
      }
      condition_.notify_all();
    }
    // Only a queue that is no longer activated refuses a due job; tell the job, never the timer.
    for (auto& job : refused) {
      logError("DpQueueImpl: delayed job %s could not be enqueued, it runs discarded", job->name().c_str());
      try {
        job->execute(true);
      } catch (...) {
      }
    }
    rearm();
  }

  // The first three steps of destruction: no further expiry, pending delayed jobs told they are
  // discarded (earliest first), waiting jobs run discarded and the workers end.
  void shutdown() noexcept {
    timer_.stop();
    std::vector<std::unique_ptr<DelayedJob>> remaining;
    {
      std::lock_guard lock(mutex_);
      remaining.swap(delayedJobs_);
    }
    std::sort(remaining.begin(), remaining.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    for (auto& job : remaining) {
      try {
        if (job->function) job->function(true);
      } catch (...) {
      }
    }
    queue.deactivate();
  }

  size_t delayedCount() {
    std::lock_guard lock(mutex_);
    return delayedJobs_.size();
  }

  impl::JobQueueImpl queue;

 private:
  // Arms the timer for the earliest delayed job. Whoever holds armMutex_ re-arms until no request
  // is left; a caller that finds it taken leaves its request to the holder, so the timer's thread
  // never waits for a thread that is joining it.
  void rearm() {
    {
      std::lock_guard lock(mutex_);
      rearmPending_ = true;
    }
    for (;;) {
      std::unique_lock arm(armMutex_, std::try_to_lock);
      if (!arm.owns_lock()) return;
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (!rearmPending_) break;
          rearmPending_ = false;
        }
        timer_.stop();
        std::lock_guard lock(mutex_);
        if (delayedJobs_.empty()) continue;
        const __int128 remaining = static_cast<__int128>(delayedJobs_.front()->due) - nowNs();
        // Rounded up, so that an expiry never comes before the due time.
        const int64_t delayMs =
            remaining <= 0 ? 0 : static_cast<int64_t>(remaining / 1000000 + (remaining % 1000000 != 0 ? 1 : 0));
        try {
          timer_.start(delayMs);
        } catch (const std::exception& e) {
          logError("DpQueueImpl: delayed job timer could not be armed (%s)", e.what());
        }
      }
      arm.unlock();
      std::lock_guard lock(mutex_);
      if (!rearmPending_) return;
    }
  }

  Timer timer_;
  std::mutex armMutex_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<std::unique_ptr<DelayedJob>> delayedJobs_;  // a heap, earliest due on top
  bool rearmPending_ = false;
};

DpQueue::DpQueue(const std::string& name, uint64_t workers, uint64_t limit) {
  auto* state = new DpQueueImpl(name, workers, limit);
  // Shut down by ~DpQueue; the timer's thread may briefly hold the state longer and free it.
  impl_ = std::shared_ptr<DpQueueImpl>(state, [](DpQueueImpl* p) {
    if (p->queue.jobsRunningOnCurrentThread() != 0) {
      // Released by one of its own jobs: the workers are joined from a helper thread.
      impl::destroyDeferred([p] { delete p; });
    } else {
      delete p;
    }
  });
  impl_->bindTimer(impl_);
}

// Here, not in the state's deleter: the timer's thread holds the state while it hands out due jobs,
// and the queue's last holder must see its pending work run or discarded before it goes on.
DpQueue::~DpQueue() { impl_->shutdown(); }

bool DpQueue::async(const std::function<void(bool)>& function) { return impl_->async(function); }

std::string DpQueue::asyncAfter(int64_t delayMs, const std::function<void(bool)>& function, const std::string& name) {
  return impl_->asyncAfter(delayMs, function, name);
}

void DpQueue::wait() { impl_->wait(); }

impl::JobQueueImpl& DpQueue::jobQueue() { return impl_->queue; }

namespace {

struct Registry {
  // The background queue may still exist at exit; what its threads use must be destroyed after it.
  Registry() { impl::initProcessState(); }
  std::mutex mutex;
  std::shared_ptr<DpQueue> backgroundQueue;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void dpInit() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (!reg.backgroundQueue) reg.backgroundQueue = std::make_shared<DpQueue>("background", 8, 100000);
}

std::shared_ptr<DpQueue> dpBackgroundQueue() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.backgroundQueue;
}

bool dpAsync(const std::function<void(bool)>& function) { return dpAsync(dpBackgroundQueue(), function); }

bool dpAsync(std::shared_ptr<DpQueue> queue, const std::function<void(bool)>& function) {
  if (!queue) {
    logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "dpAsync: enqueue job failed due to missing queue.");
    return false;
  }
  return queue->async(function);
}

void dpShutdown(bool wait) {
  auto& reg = registry();
  std::shared_ptr<DpQueue> queue;
  {
    std::lock_guard lock(reg.mutex);
    if (!reg.backgroundQueue) {
      logMessage(loggerSink(), static_cast<int>(LogLevel::Error), "dpShutdown : No background queue to reset.");
      return;
    }
    queue = reg.backgroundQueue;
  }
  // Drained without the registry lock: its jobs may still call dpAsync or dpBackgroundQueue.
  if (wait) queue->wait();
  {
    std::lock_guard lock(reg.mutex);
    if (reg.backgroundQueue == queue) reg.backgroundQueue.reset();
  }
  // Destroyed here when this was the last holder, also outside the registry lock.
  queue.reset();
}

}  // namespace qorv::concurrent
