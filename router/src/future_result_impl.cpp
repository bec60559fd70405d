#include "router/future_result_impl.h"

#include <chrono>
#include <limits>

#include "common_protocol/message.pb.h"
#include "router/request_impl.h"
#include "utils/log.h"

namespace qorv::router {

std::shared_ptr<future_result_impl> future_result_impl::create() { return std::make_shared<future_result_impl>(); }

bool future_result_impl::spin_until_ready() const {
  for (int i = 0; i < 256; ++i) {
    if (ready_.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return ready_.load(std::memory_order_acquire);
}

request_ptr future_result_impl::get() {
  if (spin_until_ready()) return result_;
  std::unique_lock lock(mutex_);
  ++sleepers_;
  condition_.wait(lock, [this] { return result_ != nullptr; });
  --sleepers_;
  return result_;
}

bool future_result_impl::wait_for(int64_t milliseconds) {
  using clock = std::chrono::steady_clock;
  if (ready_.load(std::memory_order_acquire)) return true;
  if (milliseconds <= 0) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
  int64_t deadline = now;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  // now + ms * 1e6, saturating instead of overflowing.
  if (milliseconds > (max - now) / 1000000)
    deadline = max;
  else
    deadline = now + milliseconds * 1000000;
  if (spin_until_ready()) return true;
  const auto until = clock::time_point(std::chrono::nanoseconds(deadline));
  std::unique_lock lock(mutex_);
  ++sleepers_;
  while (result_ == nullptr) {
    if (clock::now() >= until) break;
    condition_.wait_until(lock, until);
  }
  --sleepers_;
  return result_ != nullptr;
}

bool future_result_impl::is_ready() { return ready_.load(std::memory_order_acquire); }

void future_result_impl::set_result(const request_ptr& request) {
  bool wake;
  {
    // The one lock of an answer: set the result and learn whether anyone sleeps on it.
    std::lock_guard lock(mutex_);
    if (result_ != nullptr) {
      QORV_LOG_WARN(
          "trying to set result to a future_result twice - are you trying to get results from BROADCASTs?\n");
      return;
    }
    result_ = request;
    ready_.store(true, std::memory_order_release);
    wake = sleepers_ > 0;
  }
  if (wake) condition_.notify_all();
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
