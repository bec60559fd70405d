#include "router/future_result_impl.h"

#include <chrono>
#include <limits>

#include "common_protocol/message.pb.h"
#include "router/request_impl.h"
#include "utils/log.h"

namespace qorv::router {

std::shared_ptr<future_result_impl> future_result_impl::create() { return std::make_shared<future_result_impl>(); }

request_ptr future_result_impl::get() {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return result_ != nullptr; });
  return result_;
}

bool future_result_impl::wait_for(int64_t milliseconds) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
  int64_t deadline = now;
  if (milliseconds > 0) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    // now + ms * 1e6, saturating instead of overflowing.
    if (milliseconds > (max - now) / 1000000)
      deadline = max;
    else
      deadline = now + milliseconds * 1000000;
  }
  const auto until = clock::time_point(std::chrono::nanoseconds(deadline));
  while (result_ == nullptr) {
    if (clock::now() >= until) break;
    condition_.wait_until(lock, until);
  }
  return result_ != nullptr;
}

bool future_result_impl::is_ready() { return wait_for(0); }

void future_result_impl::set_result(const request_ptr& request) {
  {
    std::lock_guard lock(mutex_);
    if (result_ != nullptr) {
      QORV_LOG_WARN(
          "trying to set result to a future_result twice - are you trying to get results from BROADCASTs?\n");
      return;
    }
    result_ = request;
  }
  condition_.notify_all();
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
