#pragma once
// The process-wide message router and the free functions through which the system reaches it.

#include <memory>
#include <string>

#include "router/endpoint_base.h"
#include "router/future_result.h"
#include "router/request.h"
#include "router/router_watchdog.h"
#include "utils/object_oriented/util_singleton.h"

namespace qorv::protocol {
class Message;
}

namespace qorv::router {

class router_impl;
class endpoint_updater_proxy;

// The owner (the program's entry point) creates it through the singleton, registers endpoints,
// starts, stops and destroys it on its own thread; everything else reaches it through the facade.
class router : public util::singleton<router> {
 public:
  explicit router(const std::string& name, uint64_t watchdog_period_ms = router_watchdog::default_period_ms);
  ~router() override;
  void start() override;
  void stop() override;

  void send_message(const protocol::Message& message, completion_callback callback);
  std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  void remove_message_queue(std::shared_ptr<message_queue>& queue);
  void track_request(const request_ptr& request);
  void untrack_request(const request_ptr& request);
  const std::shared_ptr<router_impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<router_impl> impl_;
};

// Packs `payload` (when given) into the message and posts a copy. Without a router the future is
// ready at once with NOT_READY (-7) "Router isn't valid".
future_result_ptr post_message(protocol::Message& message, const google::protobuf::Message* payload);
// The same for a message the caller gives up: it is moved, not copied, into its request.
future_result_ptr post_message(protocol::Message&& message, const google::protobuf::Message* payload);
future_result_ptr post_set_message(const std::string& path, const google::protobuf::Message* payload);
void register_endpoint(std::shared_ptr<endpoint_base> endpoint);
void send_broadcast(const std::string& path, const google::protobuf::Message* payload,
                    const completion_callback& callback);
void send_broadcast(const std::string& path, const google::protobuf::Message* payload, completion_callback&& callback);

}  // namespace qorv::router
