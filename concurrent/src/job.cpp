// A unit of work run by a job queue.
#include "concurrent/job.h"

#include <atomic>

namespace qorv::concurrent {
namespace {

std::atomic<uint64_t> nextJobId{0};

}  // namespace

Job::Job(const std::string& name) : id_(nextJobId.fetch_add(1, std::memory_order_relaxed)), name_(name) {
  if (name_.empty()) name_ = "?" + std::to_string(id_) + "?";
}

namespace impl {

LambdaJob::LambdaJob(std::function<void(bool)> function, const std::string& name)
    : Job(name), function_(std::move(function)) {}

void LambdaJob::execute(bool discarded) { function_(discarded); }

}  // namespace impl
}  // namespace qorv::concurrent
