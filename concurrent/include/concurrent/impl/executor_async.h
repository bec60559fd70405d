#pragma once
// Runs every job as an asynchronous task on a thread of its own (std::async), at most
// `maxConcurrent` at once; one pump thread ("<queue>-pump") launches the tasks in enqueue order.

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

#include "concurrent/impl/executor_base.h"

namespace qorv::concurrent::impl {

class AsyncJobContext {
 public:
  AsyncJobContext(JobQueueImpl* queue, std::unique_ptr<Job> job)
      : queue(queue), job(std::move(job)), jobId(this->job ? this->job->id() : 0),
        jobName(this->job ? this->job->name() : std::string()) {}
  virtual ~AsyncJobContext() = default;

  JobQueueImpl* queue;
  std::unique_ptr<Job> job;
  uint64_t jobId;
  std::string jobName;
  std::atomic<bool> discard{false};
};

class ExecutorAsync final : public virtual ExecutorBase {
 public:
  explicit ExecutorAsync(JobQueueImpl* queue) : ExecutorBase(queue) {}
  ~ExecutorAsync() override;

  void activate() override {}
  void start() override;
  void flush(bool discard) override;
  void deactivate() override {}
  void enqueue(std::unique_ptr<Job> job) override;
  uint64_t pendingJobs() override;
  uint64_t runningJobs() override { return running_.load(); }
  void setWorkerCount(uint64_t count) override;
  void setName(const char* name) override;
  uint64_t suspend() override;
  void awaitSuspended(uint64_t token) override;

 private:
  bool dispatchOne(unsigned own);  // under mutex_
  void runContext(const std::shared_ptr<AsyncJobContext>& context);
  void reapFinished();             // under mutex_
  void pumpLoop(uint64_t generation);

  std::deque<std::shared_ptr<AsyncJobContext>> pending_;
  std::atomic<uint64_t> running_{0};
  std::atomic<uint64_t> maxConcurrent_{1};
  std::unordered_map<uint64_t, std::future<void>> futures_;
  std::deque<uint64_t> finishedIds_;
  std::unique_ptr<std::thread> pumpThread_;
  std::vector<std::unique_ptr<std::thread>> stoppedPumps_;  // joined by awaitSuspended
  std::atomic<bool> pumpRunning_{false};
  std::atomic<bool> dispatching_{false};
  uint64_t flushers_ = 0;  // a flush launches tasks itself and pauses the pump
  uint64_t startEpoch_ = 0;
  uint64_t pumpGeneration_ = 0;  // a pump ends once suspend() moved past its generation
  std::condition_variable condition_;
};

}  // namespace qorv::concurrent::impl
