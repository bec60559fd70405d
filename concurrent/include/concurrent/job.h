#pragma once
// A unit of work run by a job queue. Owned by exactly one holder at a time (caller, queue, back
// end, running thread) and passed on as a std::unique_ptr; destroyed right after it ran.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace qorv::concurrent {

namespace impl {
class JobList;
}

class Job {
 public:
  // Takes the next process-wide id (ids start at 0 and grow in construction order). An empty name
  // becomes the id between question marks ("?17?").
  explicit Job(const std::string& name);
  virtual ~Job() = default;

  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // discarded is false for a normal run and true when a deactivation or the destruction of the
  // queue hands the job out unrun; the job decides what that means for it.
  virtual void execute(bool discarded) = 0;

  uint64_t id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }

 private:
  friend class impl::JobList;

  uint64_t id_;
  std::string name_;
  // Links of the pool back end's waiting jobs: a job waits in at most one place, and linking it
  // there costs no allocation. `next_` is the job handed over after this one; posting threads
  // set it on the job they post behind, and `oldest_` on their own job: the first job of the run
  // of posts it belongs to.
  std::atomic<Job*> next_{nullptr};
  std::atomic<Job*> oldest_{nullptr};
};

namespace impl {

// A job around a callable taking the discarded flag.
class LambdaJob final : public Job {
 public:
  LambdaJob(std::function<void(bool)> function, const std::string& name);
  // Calls the function; an empty function throws std::bad_function_call.
  void execute(bool discarded) override;

 private:
  std::function<void(bool)> function_;
};

}  // namespace impl
}  // namespace qorv::concurrent
