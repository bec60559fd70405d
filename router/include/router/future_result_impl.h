#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "router/future_result.h"
#include "router/queue_mutex.h"
#include "utils/object_oriented/shared_object.h"

namespace qorv::protocol {
class Message;
}

namespace qorv::router {

class request_impl;

// What can bring a future's answer on the waiting thread itself, sparing it a hand-over from
// another thread (the updater proxy reads its pipe there).
class wait_helper {
 public:
  virtual ~wait_helper() = default;
  // Works toward `ready()` on the calling thread until it holds, `until` passes or there is nothing
  // more it can do here; the waiter then waits as usual. Must not wait long without a reason to.
  virtual void help_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point until) = 0;
};

// The only implementation of `future_result`. Set at most once, from any thread. Made on its own
// (create), or inside the request it waits for (see request_impl::own_future): a routed post then
// costs one allocation, not two.
class future_result_impl final : public future_result,
                                 public utils::object_oriented::SharedObject<future_result> {
 public:
  static std::shared_ptr<future_result_impl> create();
  future_result_impl() = default;
  // The future of `owner`, made inside it and reached only through references to `owner`. It
  // stands for its owner's answer without a reference of its own, which would keep both alive
  // for good.
  explicit future_result_impl(request_impl* owner) : owner_(owner) {}
  ~future_result_impl() override = default;

  request_ptr get() override;
  bool wait_for(int64_t milliseconds) override;
  bool is_ready() override;

  // Makes the future ready with the request; a second call only logs a warning.
  void set_result(const request_ptr& request);
  // The same with its owner's answer, for a future made inside its request: no reference taken.
  void set_owner_result();
  // Completes a fresh request carrying only the message's path with the code and text.
  void set_error(const protocol::Message& message, int32_t code, const std::string& what);
  // Keeps a request alive for as long as this future (held-back and cancelled requests).
  void own(const request_ptr& request);
  // Lets waiters work toward the answer through `helper` before they wait; the first call counts.
  void set_helper(const std::weak_ptr<wait_helper>& helper);

 private:
  // Spins briefly on `ready_` before sleeping: an answer is usually microseconds away, and a
  // sleep costs the waiter and the completing thread a system call each.
  bool spin_until_ready() const;
  // Lets the helper, if any, work toward the answer on this thread.
  void help(std::chrono::steady_clock::time_point until);
  // Sleeps until `ready_` is set or `until` (when given) has passed.
  void sleep_until_ready(const std::chrono::steady_clock::time_point* until);

  // The answer, as a reference for the caller.
  request_ptr result() const;
  // Sets the answer once: `other`, or the owner when null.
  void publish(const request_ptr* other);

  std::list<request_ptr> owned_requests_;
  queue_mutex mutex_;    // guards owned_requests_
  request_ptr result_;   // set once, by the setter that took ready_; read freely once ready_ is seen
  request_impl* const owner_ = nullptr;  // the request this future lives in, if any
  bool owner_answered_ = false;  // the answer is `owner_` itself; as result_
  // unset, then setting (taken by the one setter that writes the answer), then ready. Waiters
  // sleep on it directly (a futex): no lock to take back when woken, so an answer costs the
  // setter one wake-up call and the waiter one sleep.
  enum : uint32_t { unset = 0, ready = 1, setting = 2 };
  std::atomic<uint32_t> ready_{unset};
  std::atomic<int> sleepers_{0};  // waiters asleep on ready_
  std::weak_ptr<wait_helper> helper_;    // written once, by the setter that took helper_taken_
  std::atomic<bool> helper_taken_{false};
  std::atomic<bool> helper_set_{false};  // helper_ may be read
};

}  // namespace qorv::router
