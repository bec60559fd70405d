#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "diagnostic/heart_beat_source.h"
#include "router/endpoint_interface.h"
#include "router/message_queue.h"
#include "router/queue_mutex.h"
#include "qorv_util/state_machine.h"

namespace qorv::router {

// The handlers of one (route kind, path) of an endpoint and the token of its queue registration.
struct handlers_token_pair {
  std::list<std::pair<request_handler, std::string>> handlers;  // handler and its handler_token
  uint32_t token = 0;
  // Whether a handler was appended, and whether the pair has left its endpoint's table
  // (clear_routes): written under the table's lock, read by dispatch without it. Once the list has
  // a handler, appending touches neither its head nor its first entry, which dispatch then reads.
  std::atomic<bool> has_handler{false};
  std::atomic<bool> cleared{false};
};

// Base of every endpoint. Created and held through std::shared_ptr (the router keeps one from
// registration to shutdown). `mutex_` (recursive) guards the members and every life-cycle event;
// hooks run with it held, on the thread that fired the event. Handlers run on router workers (or
// on the posting thread for a queue that allows it). Lock order: `mutex_`, then the router's
// locks, then `table_mutex_`, which guards the handler table and its lists and is taken last,
// alone: dispatch takes only it, so a dispatch under the routing table's reader lock never waits
// for a declaration that holds `mutex_` and waits for the table's writer lock.
class endpoint_base : public endpoint_interface,
                      public std::enable_shared_from_this<endpoint_base>,
                      public diagnostic::heart_beat_source {
 public:
  using event_subscriber = std::function<void(const protocol::Message&)>;

  // Without a queue the router creates one named after the endpoint (the router must exist then).
  explicit endpoint_base(std::string name, std::shared_ptr<message_queue> queue = nullptr);
  ~endpoint_base() override;

  // endpoint_interface defaults.
  void register_routes() override {}
  void on_will_start() override {}
  request::status on_start(std::shared_ptr<request> request) override;
  void on_started() override {}
  bool on_heart_beat(uint32_t value) override;
  void on_will_stop() override {}
  request::status on_stop(std::shared_ptr<request> request) override;
  void on_stopped() override {}
  void reserved_hook() override {}
  void notify_synchronous_event(const protocol::Message& event) override;
  void wait_until_idle() override;

  bool heart_beat(uint32_t value) override;

  std::string name() const { return name_; }
  std::shared_ptr<message_queue> get_message_queue();
  void set_message_queue(std::shared_ptr<message_queue> queue);
  void push_request(const request_ptr& request);

  bool trigger_start();
  bool trigger_started();
  bool trigger_stop();
  bool trigger_stopped();
  // "init", "starting", "started", "stopping" or "stopped".
  std::string lifecycle_state();

  void register_all_routes();
  void clear_routes();

  // Route declarations. `kind` is a verb: 1 GET, 2 SET, 3 BROADCAST (declaration, no handler),
  // 4 REMOVE, 5 SUBSCRIBE.
  void declare_route(int32_t kind, const std::string& path, request_handler handler,
                     std::shared_ptr<google::protobuf::Message> prototype, std::string* handler_token);
  void register_get_handler(const std::string& path, request_handler handler,
                            std::shared_ptr<google::protobuf::Message> prototype);
  void register_set_handler(const std::string& path, request_handler handler,
                            std::shared_ptr<google::protobuf::Message> prototype);
  void register_broadcast(const std::string& path, std::shared_ptr<google::protobuf::Message> prototype);
  void register_remove_handler(const std::string& path, request_handler handler,
                               std::shared_ptr<google::protobuf::Message> prototype);
  void register_subscription(const std::string& path, request_handler handler);
  void register_get_set_remove(const std::string& path, request_handler handler,
                               std::shared_ptr<google::protobuf::Message> prototype);
  std::shared_ptr<handlers_token_pair> find_handlers(int32_t kind, const std::string& path);
  // Announces a route on "/subscribe/event" (an inner {verb, path, "internal"} message).
  void notify(int32_t verb, const std::string& path);

  // Observers receive the same hooks as the endpoint; synchronous subscribers get events.
  void add_observer(std::shared_ptr<endpoint_interface> observer);
  void add_event_subscriber(const std::string& path, event_subscriber subscriber);

 protected:
  // Calls the handlers of (kind, path) with the request. `declared` is the pair the route was
  // declared with: while it is still the table's, a GET, SET or REMOVE goes to its first handler
  // without a look-up or a lock.
  request::status dispatch_request(int32_t kind, const std::string& path,
                                   const std::weak_ptr<handlers_token_pair>& declared, request_ptr request);

 private:
  void build_lifecycle();
  bool fire(const char* event);

  const std::string name_;
  std::shared_ptr<message_queue> queue_;
  bool queue_given_ = false;
  util::state lifecycle_;
  std::shared_ptr<util::state> init_, starting_, started_, stopping_, stopped_;
  std::vector<std::shared_ptr<endpoint_interface>> observers_;
  std::map<int32_t, std::map<std::string, std::shared_ptr<handlers_token_pair>>> handler_table_;
  queue_mutex table_mutex_;  // held for a look-up or an append at a time, by every dispatch
  std::map<std::string, std::vector<event_subscriber>> event_subscribers_;
  std::recursive_mutex mutex_;
};

using endpoint_ptr = std::shared_ptr<endpoint_base>;

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string make_handler_token();

}  // namespace qorv::router
