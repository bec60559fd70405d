// Starts and stops endpoints through requests on their own queues.
#include "router/endpoint_lifecycler.h"

#include <algorithm>
#include <chrono>

#include "concurrent/dp_queue.h"
#include "router/request_impl.h"
#include "utils/log.h"

namespace qorv::router {

// Starts and stops endpoints by pushing a request onto each one's queue, and lets callers wait
// until those requests complete. begin() lists the endpoint as pending; finish(), run on
// completion, takes it off and wakes the waiters. One mutex guards the list. An instance must be
// owned by a shared_ptr, since begin() and wait_async() call shared_from_this().
std::shared_ptr<endpoint_lifecycler_impl> endpoint_lifecycler_impl::create(request_ptr request) {
  return std::make_shared<endpoint_lifecycler_impl>(std::move(request));
}

endpoint_lifecycler_impl::endpoint_lifecycler_impl(request_ptr request) : request_(std::move(request)) {}

void endpoint_lifecycler_impl::start_endpoint(std::shared_ptr<endpoint_base> endpoint) { begin(endpoint, true); }
void endpoint_lifecycler_impl::stop_endpoint(std::shared_ptr<endpoint_base> endpoint) { begin(endpoint, false); }

void endpoint_lifecycler_impl::begin(const std::shared_ptr<endpoint_base>& endpoint, bool starting) {
  // When the trigger returns false, nothing is listed or pushed, so no waiter is held up by this
  // call.
  if (!(starting ? endpoint->trigger_start() : endpoint->trigger_stop())) return;
  auto self = std::static_pointer_cast<endpoint_lifecycler_impl>(shared_from_this());
  std::lock_guard lock(mutex_);
  pending_.push_back(endpoint);
  // Captures both the lifecycler and the endpoint, so neither is destroyed before the completion
  // has run.
  completion_callback done = [self, endpoint, starting](std::shared_ptr<request>) { self->finish(endpoint, starting); };
  request_handler handler = [endpoint, starting](std::shared_ptr<request> r) {
    return starting ? endpoint->on_start(std::move(r)) : endpoint->on_stop(std::move(r));
  };
  auto r = make_request((starting ? "start:" : "stop:") + endpoint->name(), std::move(handler), std::move(done));
  endpoint->push_request(r);
}

void endpoint_lifecycler_impl::finish(const std::shared_ptr<endpoint_base>& endpoint, bool starting) {
  QORV_LOG_INFO(starting ? "started %s\n" : "stopped %s\n", endpoint->name().c_str());
  if (starting)
    endpoint->trigger_started();
  else
    endpoint->trigger_stopped();
  {
    // Locked only after the trigger above, so a waiter that finds the list empty comes after the
    // endpoint's state change.
    std::lock_guard lock(mutex_);
    pending_.remove(endpoint);
  }
  // All waiters: a second waiter must not sleep through the last endpoint's completion.
  condition_.notify_all();
}

bool endpoint_lifecycler_impl::wait_for_endpoints() { return wait_for_endpoints_with_timeout(60000); }

// Returns true only if nothing is pending at the end. A limit below 1, such as 0 or -1, means
// waiting without a limit.
bool endpoint_lifecycler_impl::wait_for_endpoints_with_timeout(int64_t milliseconds) {
  std::unique_lock lock(mutex_);
  if (milliseconds >= 1) {
    // Fixed once, so wake-ups for other endpoints do not extend the wait: with a limit of 60000, a
    // wake-up after 20000 leaves 40000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!pending_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Long limits are waited in steps of at most ten days.
      const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::hours(240));
      condition_.wait_for(lock, step);
    }
  } else {
    while (!pending_.empty()) {
      QORV_LOG_INFO("waiting for endpoints to finish up: ep left: %d\n", static_cast<int>(pending_.size()));
      for (const auto& e : pending_) QORV_LOG_INFO(" pending endpoint to finish up: %s\n", e->name().c_str());
      condition_.wait(lock);
      QORV_LOG_INFO("woke up from waiting for endpoints to finish up: ep left: %d\n", static_cast<int>(pending_.size()));
    }
    QORV_LOG_INFO("done waiting...\n");
  }
  return pending_.empty();
}

// The posted job's copy of self keeps the lifecycler alive during the wait. The callback runs once
// the list is empty or wait_for_endpoints() reaches its 60-second limit.
request::status endpoint_lifecycler_impl::wait_async(std::function<void()> callback) {
  auto self = std::static_pointer_cast<endpoint_lifecycler_impl>(shared_from_this());
  concurrent::dpAsync([callback, self](bool) { _wait_all(callback, self); });
  return request_ ? request_->detach() : request::detached;
}

void endpoint_lifecycler_impl::_wait_all(std::function<void()> callback, std::shared_ptr<endpoint_lifecycler_impl> self) {
  QORV_LOG_INFO("lifecycler waiting on endpoints...\n");
  self->wait_for_endpoints();
  QORV_LOG_INFO("lifecycler done waiting on endpoints...\n");
  if (callback) {
    QORV_LOG_INFO("lifecycler invoking callback...\n");
    callback();
  }
  callback = nullptr;
  self.reset();
}

}  // namespace qorv::router
