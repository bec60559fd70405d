// The process-wide message router and the free functions through which the system reaches it.
#include "router/router.h"

#include "common_protocol/message.pb.h"
#include "router/future_result_impl.h"
#include "router/request_impl.h"
#include "router/router_impl.h"
#include "utils/log.h"

namespace qorv::router {

// Ties one router_impl to the process. The constructor publishes it as the current router, and the
// free functions below find it through router_impl::current(), so their callers need no router
// object. They pack an optional payload into a message and hand it over. A post made while there
// is no router still returns a future, already answered with NOT_READY, while a broadcast or an
// endpoint registration is logged and dropped. The destructor withdraws the router before taking
// its queues down.
router::router(const std::string& name, uint64_t watchdog_period_ms)
    : impl_(std::make_shared<router_impl>(name, watchdog_period_ms)) {
  impl_->install_as_current();
}

router::~router() {
  // From here on the facade finds no router; then the queues go, on this thread.
  router_impl::clear_current(impl_.get());
  // Called explicitly because a caller of current() may still hold a reference, in which case the
  // reset below does not destroy the object yet.
  impl_->teardown();
  impl_.reset();
}

void router::start() { impl_->perform_startup(); }
void router::stop() { impl_->perform_shutdown(); }

void router::send_message(const protocol::Message& message, completion_callback callback) {
  impl_->send_message(message, std::move(callback));
}

std::shared_ptr<message_queue> router::create_message_queue(const std::string& name) {
  return impl_->create_message_queue(name);
}

void router::remove_message_queue(std::shared_ptr<message_queue>& queue) { impl_->remove_message_queue(queue); }
void router::track_request(const request_ptr& request) { impl_->watchdog().track(request); }
void router::untrack_request(const request_ptr& request) { impl_->watchdog().untrack(request); }

namespace {

// The result is written into the caller's own message, so a caller of the lvalue post_message
// finds it there as well as in the future.
future_result_ptr not_ready(protocol::Message& message) {
  QORV_LOG_ERROR("Router isn't valid. Path: %s.\n", message.path().c_str());
  auto* result = message.mutable_result();
  result->set_code(protocol::Result::NOT_READY);
  result->set_what("Router isn't valid");
  auto future = future_result_impl::create();
  future->set_result(make_request(nullptr, message, nullptr));
  return future;
}

// Packs `payload` into `any` as Any::PackFrom does, but into the storage `any` already has (a
// reused message's): the type URL is written in place, not built in a string of its own first.
void pack_into(google::protobuf::Any& any, const google::protobuf::Message& payload) {
  std::string& url = *any.mutable_type_url();
  url.assign("type.googleapis.com/");
  url.append(payload.GetDescriptor()->full_name());
  // Replaces the old value bytes, so nothing of a reused message's earlier payload remains.
  payload.SerializeToString(any.mutable_value());
}

}  // namespace

// Packs into the caller's message and posts a copy of it: the caller keeps its message, now
// carrying the payload. A null payload leaves the one already in the message.
future_result_ptr post_message(protocol::Message& message, const google::protobuf::Message* payload) {
  auto impl = router_impl::current();
  if (!impl) return not_ready(message);
  if (payload != nullptr) pack_into(*message.mutable_payload(), *payload);
  return impl->post_message(protocol::Message(message));
}

future_result_ptr post_message(protocol::Message&& message, const google::protobuf::Message* payload) {
  auto impl = router_impl::current();
  if (!impl) return not_ready(message);
  if (payload != nullptr) pack_into(*message.mutable_payload(), *payload);
  return impl->post_message(std::move(message));
}

future_result_ptr post_set_message(const std::string& path, const google::protobuf::Message* payload) {
  protocol::Message message = request_impl::reused_message(payload != nullptr);
  message.set_verb(protocol::Message::SET);
  message.set_path(path);
  // The move selects the rvalue overload, which passes the message on without copying it.
  return post_message(std::move(message), payload);
}

void register_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  auto impl = router_impl::current();
  if (!impl) {
    QORV_LOG_ERROR("Router isn't valid.\n");
    return;
  }
  impl->register_endpoint(endpoint);
}

// Without a router the callback is not called.
void send_broadcast(const std::string& path, const google::protobuf::Message* payload,
                    const completion_callback& callback) {
  auto impl = router_impl::current();
  if (!impl) {
    QORV_LOG_ERROR("Router isn't valid. Path: %s.\n", path.c_str());
    return;
  }
  protocol::Message message;
  message.set_verb(protocol::Message::BROADCAST);
  message.set_path(path);
  if (payload != nullptr) pack_into(*message.mutable_payload(), *payload);
  impl->send_message(std::move(message), callback);
}

// The named const copy makes the call below choose the const-reference overload; passing an rvalue
// would call this function again without end.
void send_broadcast(const std::string& path, const google::protobuf::Message* payload, completion_callback&& callback) {
  const completion_callback copy = std::move(callback);
  send_broadcast(path, payload, copy);
}

}  // namespace qorv::router
