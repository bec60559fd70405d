// JobQueue: a named queue of jobs run by worker threads or asynchronous tasks.
#include "concurrent/job_queue.h"

#include "concurrent/impl/job_queue_impl.h"
#include "concurrent/thread_support.h"

namespace qorv::concurrent {

JobQueue::JobQueue(uint8_t startupState, uint8_t executorBackend)
    : impl_(std::make_unique<impl::JobQueueImpl>(startupState, executorBackend)) {}

JobQueue::~JobQueue() {
  impl_->deactivate();
  if (impl_->jobsRunningOnCurrentThread() != 0) {
    // One of the queue's own jobs lets go of it: this thread cannot join itself, so a helper
    // thread joins the workers once this job has returned.
    impl::destroyDeferred([queue = impl_.release()] { delete queue; });
  }
}

void JobQueue::deactivate() { impl_->deactivate(); }
void JobQueue::enqueue(std::unique_ptr<Job> job) { impl_->enqueue(std::move(job)); }
void JobQueue::setLimit(uint8_t limitType, uint64_t value) { impl_->setLimit(limitType, value); }
void JobQueue::setName(const char* name) { impl_->setName(name); }
void JobQueue::start() { impl_->start(); }
void JobQueue::stop() { impl_->stop(); }

}  // namespace qorv::concurrent
