#pragma once
// DpQueue: a named pool queue for callables, run as soon as a worker is free (async) or after a
// delay (asyncAfter). Always created and held through a std::shared_ptr; it runs from construction
// to destruction. Each callable receives `discarded`: true when the queue is destroyed before it
// could run. One DpQueue is process-wide: the background queue of dpInit/dpShutdown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qorv::concurrent {

namespace impl {
class JobQueueImpl;
}
class DpQueueImpl;

class DpQueue : public std::enable_shared_from_this<DpQueue> {
 public:
  // workers is clamped to 1..8; a limit of 0 throws the setLimit refusal (ConcurrentException).
  DpQueue(const std::string& name, uint64_t workers, uint64_t limit);
  // Pending delayed jobs are told they are discarded, waiting jobs run discarded, the workers end.
  ~DpQueue();
  DpQueue(const DpQueue&) = delete;
  DpQueue& operator=(const DpQueue&) = delete;

  // Posts a copy of `function`; false (with an Error line) when the queue refused it.
  bool async(const std::function<void(bool)>& function);
  // Posts a copy of `function` to run after delayMs (0 or less: on the next, immediate, expiry).
  // Returns the delayed job's name ("?<id>?" for an empty name), or "" when refused. Delayed jobs
  // hold a slot of the waiting-job limit from now on and cannot be cancelled.
  std::string asyncAfter(int64_t delayMs, const std::function<void(bool)>& function, const std::string& name = {});
  // Returns when no delayed job is left and every job enqueued before the flush has run.
  void wait();

  impl::JobQueueImpl& jobQueue();

 private:
  std::shared_ptr<DpQueueImpl> impl_;
};

// Creates the background queue "background" (8 workers, limit 100000) unless it exists.
void dpInit();
// The background queue, or empty before dpInit and after dpShutdown.
std::shared_ptr<DpQueue> dpBackgroundQueue();
// async on the background queue / on `queue`; false with an Error line when there is none.
bool dpAsync(const std::function<void(bool)>& function);
bool dpAsync(std::shared_ptr<DpQueue> queue, const std::function<void(bool)>& function);
// Releases the background queue, draining it first when `wait` is true. The queue is destroyed
// when its last holder lets go (here, unless a job or another caller still holds it).
void dpShutdown(bool wait);

}  // namespace qorv::concurrent
