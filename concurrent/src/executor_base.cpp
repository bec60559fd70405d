// The common back end of the job queues.
#include "concurrent/impl/executor_base.h"

#include "concurrent/impl/job_queue_impl.h"

namespace qorv::concurrent::impl {

void ExecutorBase::setName(const char* name) {
  std::lock_guard lock(mutex_);
  name_ = name != nullptr ? name : "";
  ++nameVersion_;
}

unsigned ExecutorBase::ownRunningJobs() const { return queue_ != nullptr ? queue_->jobsRunningOnCurrentThread() : 0; }

}  // namespace qorv::concurrent::impl
