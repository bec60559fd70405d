#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "concurrent/adaptive_spin.h"
#include "router/message_queue.h"
#include "router/queue_mutex.h"
#include "utils/object_oriented/shared_object.h"

namespace qorv::router {

class router_impl;
class request_impl;

// Hands the requests of one endpoint to their handlers, one at a time, in arrival order. Owns no
// thread: processing jobs run on the router's job queue "router". Created by the router (or by a
// proxy with an empty router reference) and always held by std::shared_ptr. All members are
// guarded by `lock_`, which is never held while a handler runs, nor while a job is scheduled.
class message_queue_impl : public message_queue, public utils::object_oriented::SharedObject<message_queue> {
 public:
  message_queue_impl(std::weak_ptr<router_impl> router, std::string name);
  ~message_queue_impl() override;

  uint32_t register_handler(uint32_t verb, const std::string& path, request_handler handler,
                            std::shared_ptr<google::protobuf::Message> prototype) override;
  void unregister_endpoint(uint32_t token) override;
  protocol::RegistrationTokens registration_tokens() override;
  void unregister_all() override;
  std::string name() override;
  void wait_until_idle() override;
  std::list<request_ptr> queued_requests() override;
  std::list<request_ptr> pending_requests() override;
  size_t pending_count();
  void start() override;
  bool pause_processing() override;
  bool is_processing_enabled() override;

  // True when it asked the router to schedule processing; false when the request joined a busy
  // queue or the router is gone (the request then waits in the queue).
  bool push_request(const request_ptr& request);
  // The same, with whether info lines are written already known to the caller; a request given
  // up by the caller is moved into the queue.
  bool push_request(request_ptr request, bool info);
  // Serves requests until the queue is empty or waits for an answer. Run by a processing job.
  void process_next_request();
  // Called by a request of this queue when it completes.
  void finalize_request(const request_ptr& request);
  // The same, from the completion itself, which knows whether the request succeeded.
  void finalize_request(const request_ptr& request, bool ok);
  // Cancels (-4 "endpoint was unregistered.") the queued and pending requests routed through the
  // registration `token`.
  void purge_requests(uint32_t token);
  // A request completed on the serving thread while its own handler runs is finalized through the
  // loop's turn: one queue lock both lets it go and takes the next request for the loop.
  struct serving_turn {
    message_queue_impl* queue = nullptr;
    const request* handed = nullptr;  // the request whose handler runs; cleared once finalized
    request_ptr next;                 // taken for the loop by that finalization, when one was queued
    bool finalized = false;
    bool debug = false;  // whether debug lines were written when the handler was called
  };
  // The turn of the serving loop on this thread, or null.
  static serving_turn* current_turn();
  void finalize_in_turn(serving_turn& turn, request_impl& request, bool ok);
  // Completes every request still waiting in the queue with CANCELLED (-4) and `what`; for a
  // router that goes away without having been stopped.
  void cancel_queued(const std::string& what);

  // Lets a request posted while the queue is idle run its handler on the posting thread, which
  // then holds the routing table's reader lock. Only for handlers that never
  // block, never post back into the router synchronously and take no router lock.
  void run_on_poster_when_idle(bool on) { run_on_poster_.store(on, std::memory_order_relaxed); }
  // True while this thread runs a handler for a poster that holds the router's reader lock:
  // nothing it completes may then call back into the router on this thread.
  static bool serving_on_poster();

  // Waits of wait_until_idle, injectable so that tests need not wait two minutes.
  void set_idle_wait(int checks, int interval_ms);

 protected:
  std::shared_ptr<router_impl> lock_router() const { return router_.lock(); }

 private:
  std::shared_ptr<message_queue_impl> self();
  request::status run_handler(const request_ptr& request, const request_handler& handler);
  // Runs the handler, with its "handled" line and time when debug lines are read.
  request::status run_timed(const request_ptr& request, const request_handler& handler, bool debug);
  // Answers a request whose route has no handler with -9, so that it never wedges the queue.
  request::status answer_unhandled(const request_ptr& request);
  // The loop of the one job that serves the queue (`servicing_` is set).
  void serve_requests();
  void log_busy();
  void log_finalized(const request_impl& request, bool ok);
  bool enqueue(request_ptr request, bool info, bool may_run_here);
  // Serves `request`, just marked current and in service, on this thread; then hands whatever
  // was queued meanwhile to a processing job.
  void serve_here(const request_ptr& request);
  // Calls the request's handler (a request without one is answered with -9); the handler's status.
  request::status handle(const request_ptr& request);
  // Appends the request to `pending_`, and takes it out again (every occurrence); under the lock.
  void hand_over(const request_ptr& request);
  void let_go(request_impl& request);

  // Asks the router for a processing job, without the lock held; false, logging `gone`, when the
  // router is gone.
  bool schedule_processing(const char* gone);

  // Spins, a microsecond or two, until a request is queued after `arrived` was read.
  // Skipped while it keeps failing (see adaptive_spin).
  void wait_for_arrival(uint64_t arrived);
  static constexpr int arrival_spins = 100;

  mutable queue_mutex lock_;
  // Counts the requests queued, written under the lock; the serving loop watches it without.
  std::atomic<uint64_t> arrivals_{0};
  // Used by the serving loop only, which runs on one thread at a time.
  concurrent::adaptive_spin arrival_spin_;
  std::weak_ptr<router_impl> router_;
  std::string name_;
  // The request whose handler the queue waits for, if any. Always one of pending_ (or, while a
  // purge completes it, of the purge's own list), which holds it.
  const request* current_ = nullptr;
  std::deque<request_ptr> queued_;
  // Handed to a handler and not finalized yet, in hand-over order; a vector keeps its room.
  std::vector<request_ptr> pending_;
  bool servicing_ = false;
  std::atomic<bool> processing_enabled_{true};
  std::atomic<bool> run_on_poster_{false};
  std::list<uint32_t> tokens_;
  std::atomic<int> idle_checks_{12000};
  std::atomic<int> idle_interval_ms_{10};
};

}  // namespace qorv::router
