#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnostic/heart_beat_source.h"
#include "router/endpoint_base.h"
#include "router/future_result.h"
#include "router/message_queue_impl.h"
#include "router/router_watchdog.h"
#include "router/routing_table.h"
#include "utils/threading/util_rw_lock.h"
#include "qorv_util/state_machine.h"

namespace qorv::concurrent {
class JobQueue;
class DpQueue;
}  // namespace qorv::concurrent

namespace qorv::protocol {
class Routes;
}

namespace qorv::router {

// The router's implementation: routing table, held-back list, endpoint list, the job queue
// "router" and the watchdog. Owned by `router` through std::shared_ptr; message queues and their
// jobs refer to it weakly. Any thread may post, send and complete; the owner's thread registers,
// starts and stops.
class future_result_impl;

class router_impl : public std::enable_shared_from_this<router_impl> {
 public:
  static constexpr int64_t start_wait_ms = 60000;
  static constexpr int64_t stop_wait_ms = 5000;

  explicit router_impl(std::string name, uint64_t watchdog_period_ms = router_watchdog::default_period_ms);
  virtual ~router_impl();
  virtual void reset();

  // The router implementation of the live router, or null.
  static std::shared_ptr<router_impl> current();
  // The number of "router" workers for a processor count: clamped to 8..10.
  static uint32_t worker_count_for(uint32_t processors);

  void register_endpoint(const std::shared_ptr<endpoint_base>& endpoint);
  void perform_startup();
  void perform_shutdown();
  std::vector<diagnostic::heart_beat_source_entry> list_heart_beat_sources();

  static bool is_valid_message(const protocol::Message& message);
  future_result_ptr post_message(protocol::Message&& message);
  void send_message(protocol::Message message, completion_callback callback);
  // As send_message, but no route of `skipped` receives the message (the updater proxy re-sends
  // what came from its pipe past its own routes). How many times `callback` will be called, one
  // for each request made (0 for an invalid message). A message held back until the start counts
  // 1, but is sent again then, its callback called for each route it reaches.
  size_t send_message_skipping(protocol::Message message, const message_queue* skipped,
                               completion_callback callback = nullptr);
  void send_request(const request_ptr& request);
  uint32_t add_route(const std::shared_ptr<message_queue_impl>& queue, uint32_t verb, const std::string& path,
                     request_handler handler, std::shared_ptr<google::protobuf::Message> prototype);
  void unregister(uint32_t token);
  std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  void remove_message_queue(std::shared_ptr<message_queue>& queue);
  void schedule(const std::shared_ptr<message_queue_impl>& queue);
  void list_routes(protocol::Routes& routes);

  router_watchdog& watchdog() { return *watchdog_; }
  const std::string& name() const { return name_; }
  // "idle", "active" or "down".
  std::string state_name();
  size_t held_back_count();
  // Stops the watchdog and releases both job queues, joining their workers. The owner calls it
  // from its own thread before dropping its reference, so the last reference never goes on a
  // worker of these queues.
  void teardown();

 private:
  friend class router;
  void install_as_current();
  static void clear_current(const router_impl* impl);
  // Routes one request to the routes of its path; the routing table's reader lock is held.
  // A new request takes `message` over (the last one, when several routes match). A post passes
  // `future` (empty): the first request made carries it (request_impl::own_future), and an answer
  // without a route gets a future of its own. How many new requests carry `callback` (0 for an
  // existing request or a post).
  size_t dispatch_locked(protocol::Message& message, std::shared_ptr<future_result_impl>* future,
                       completion_callback callback, const request_ptr& existing,
                       const message_queue* skipped = nullptr);
  size_t send_message_impl(protocol::Message message, completion_callback callback, const message_queue* skipped);
  void log_busy_queue(const std::shared_ptr<endpoint_context>& route);

  util::state state_;
  std::shared_ptr<util::state> idle_, active_, down_;
  std::list<request_ptr> held_back_list_;
  util::rw_lock held_back_lock_;
  util::rw_lock routing_table_lock_;
  routing_table routing_table_;  // guarded by routing_table_lock_
  std::map<std::pair<int32_t, std::string>, std::shared_ptr<google::protobuf::Message>> route_registry_;
  std::string name_;
  std::shared_ptr<concurrent::JobQueue> job_queue_;
  std::mutex job_queue_mutex_;
  util::rw_lock message_queue_list_lock_;
  message_queue_list message_queue_list_;  // guarded by message_queue_list_lock_
  std::list<std::shared_ptr<endpoint_base>> endpoint_list_;
  util::rw_lock endpoint_list_lock_;
  std::unique_ptr<router_watchdog> watchdog_;
  std::atomic<bool> tracker_present_{false};
  // Mirrors "the state is active", written under held_back_lock_, read without it on the post path.
  std::atomic<bool> active_now_{false};
  std::shared_ptr<concurrent::DpQueue> callback_queue_;
};

// The process-wide "router callback" queue (4 workers, 100000 jobs), or null.
std::shared_ptr<concurrent::DpQueue> router_callback_queue();

}  // namespace qorv::router
