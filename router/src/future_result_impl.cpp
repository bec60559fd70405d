// The only implementation of future_result.
#include "router/future_result_impl.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <limits>

#include "concurrent/adaptive_spin.h"
#include "concurrent/futex.h"
#include "common_protocol/message.pb.h"
#include "router/request_impl.h"
#include "utils/log.h"

namespace qorv::router {

std::shared_ptr<future_result_impl> future_result_impl::create() { return std::make_shared<future_result_impl>(); }

bool future_result_impl::spin_until_ready() const {
  // Per waiting thread: whether its answers come within a spin depends on where it and its
  // answerers run, not on the one future.
  // An answer already there says nothing about whether spinning pays.
  if (ready_.load(std::memory_order_acquire) == ready) return true;
  static thread_local concurrent::adaptive_spin spin;
  return spin.spin_until(256, [this] { return ready_.load(std::memory_order_acquire) == ready; });
}

void future_result_impl::sleep_until_ready(const std::chrono::steady_clock::time_point* until) {
  // Counted before ready_ is read again: a setter either sees the sleeper or is seen to have set.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  for (uint32_t seen = ready_.load(std::memory_order_seq_cst); seen != ready;
       seen = ready_.load(std::memory_order_seq_cst)) {
    timespec relative{};
    if (until != nullptr) {
      const auto left = *until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      relative.tv_sec = static_cast<time_t>(ns / 1000000000);
      relative.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // Returns at once when ready_ no longer holds what was seen (a setter that was writing the
    // answer sleeps no waiter either); spurious returns only loop.
    concurrent::futex_wait(ready_, seen, until != nullptr ? &relative : nullptr);
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

request_ptr future_result_impl::result() const {
  // Whoever holds this future holds its owner: the owner's count is above nought.
  if (owner_answered_) return owner_->shared_from_this();
  return result_;
}

void future_result_impl::set_helper(const std::weak_ptr<wait_helper>& helper) {
  bool taken = false;
  if (!helper_taken_.compare_exchange_strong(taken, true, std::memory_order_acq_rel)) return;
  helper_ = helper;
  helper_set_.store(true, std::memory_order_release);
}

void future_result_impl::help(std::chrono::steady_clock::time_point until) {
  if (!helper_set_.load(std::memory_order_acquire)) return;
  if (auto helper = helper_.lock())
    helper->help_until([this] { return ready_.load(std::memory_order_acquire) == ready; }, until);
}

request_ptr future_result_impl::get() {
  if (ready_.load(std::memory_order_acquire) != ready) help(std::chrono::steady_clock::time_point::max());
  if (!spin_until_ready()) sleep_until_ready(nullptr);
  return result();
}

bool future_result_impl::wait_for(int64_t milliseconds) {
  using clock = std::chrono::steady_clock;
  if (ready_.load(std::memory_order_acquire) == ready) return true;
  if (milliseconds <= 0) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
  int64_t deadline = now;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  // now + ms * 1e6, saturating instead of overflowing.
  if (milliseconds > (max - now) / 1000000)
    deadline = max;
  else
    deadline = now + milliseconds * 1000000;
  const auto until = clock::time_point(std::chrono::nanoseconds(deadline));
  help(until);
  if (spin_until_ready()) return true;
  sleep_until_ready(&until);
  return ready_.load(std::memory_order_acquire) == ready;
}

bool future_result_impl::is_ready() { return ready_.load(std::memory_order_acquire) == ready; }

void future_result_impl::set_result(const request_ptr& request) {
  publish(owner_ != nullptr && request.get() == static_cast<const router::request*>(owner_) ? nullptr : &request);
}

void future_result_impl::set_owner_result() { publish(nullptr); }

void future_result_impl::publish(const request_ptr* other) {
  // Only the first setter gets past this; the answer is written before anyone reads it as ready.
  uint32_t expected = unset;
  if (!ready_.compare_exchange_strong(expected, setting, std::memory_order_acquire, std::memory_order_relaxed)) {
    QORV_LOG_WARN("trying to set result to a future_result twice - are you trying to get results from BROADCASTs?\n");
    return;
  }
  if (other != nullptr)
    result_ = *other;
  else
    owner_answered_ = true;
  ready_.store(ready, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0)
    concurrent::futex_wake(ready_, INT_MAX);
}

void future_result_impl::set_error(const protocol::Message& message, int32_t code, const std::string& what) {
  auto request = std::static_pointer_cast<request_impl>(make_request(message.path(), nullptr, nullptr));
  request->set_future(std::static_pointer_cast<future_result_impl>(shared_from_this()));
  request->complete_with_error(code, what);
}

void future_result_impl::own(const request_ptr& request) {
  std::lock_guard lock(mutex_);
  owned_requests_.push_back(request);
}

}  // namespace qorv::router
