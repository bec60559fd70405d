#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "router/endpoint_base.h"
#include "utils/object_oriented/shared_object.h"

namespace qorv::router {

// Starts and stops endpoints through "start:"/"stop:" requests on their own queues and lets its
// creator wait until they have finished.
class endpoint_lifecycler {
 public:
  virtual ~endpoint_lifecycler() = default;
  virtual void start_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
  virtual void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
  // wait_for_endpoints_with_timeout(60000).
  virtual bool wait_for_endpoints() = 0;
  // True when no endpoint is pending any more; a limit below 1 waits without limit.
  virtual bool wait_for_endpoints_with_timeout(int64_t milliseconds) = 0;
  // Waits on the background queue, then calls `callback`; returns what detaching the request gives.
  virtual request::status wait_async(std::function<void()> callback) = 0;
};

// Held through std::shared_ptr (made by create): the completion callbacks it makes hold it, so a
// lifecycler whose creator gave up waiting still receives late completions.
class endpoint_lifecycler_impl final : public endpoint_lifecycler,
                                       public utils::object_oriented::SharedObject<endpoint_lifecycler> {
 public:
  static std::shared_ptr<endpoint_lifecycler_impl> create(request_ptr request = nullptr);
  explicit endpoint_lifecycler_impl(request_ptr request);
  ~endpoint_lifecycler_impl() override = default;

  void start_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
  void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
  bool wait_for_endpoints() override;
  bool wait_for_endpoints_with_timeout(int64_t milliseconds) override;
  request::status wait_async(std::function<void()> callback) override;

 private:
  void begin(const std::shared_ptr<endpoint_base>& endpoint, bool starting);
  void finish(const std::shared_ptr<endpoint_base>& endpoint, bool starting);
  static void _wait_all(std::function<void()> callback, std::shared_ptr<endpoint_lifecycler_impl> self);

  const request_ptr request_;
  std::mutex mutex_;
  std::list<std::shared_ptr<endpoint_base>> pending_;  // guarded by mutex_
  std::condition_variable condition_;  // signalled when pending_ shrinks
};

}  // namespace qorv::router
