#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common_protocol/message.pb.h"
#include "router/future_result_impl.h"
#include "router/queue_mutex.h"
#include "router/request.h"
#include "utils/object_oriented/shared_object.h"

namespace qorv::router {

// The only implementation of `request`. Created through make_request and always held by
// std::shared_ptr. One lock (`lock_`) is both the completion lock and the message lock: a
// completion checks and sets the result, and takes what it must tell (queue, future, callback),
// in a single acquisition. Path, verb, origin and message id never change after construction and
// are read without it; the result code has an atomic mirror for cheap tests. The lock is
// exclusive: every section under it is a few field reads or writes (a reader-writer lock cost
// each request two more atomic steps and shared nothing worth sharing), and none is re-entered.
class request_impl final : public request, public utils::object_oriented::SharedObject<request> {
 public:
  request_impl(const std::string& path, request_handler handler, completion_callback callback);
  request_impl(const std::shared_ptr<endpoint_context>& parent, protocol::Message&& message,
               completion_callback callback, const std::shared_ptr<future_result_impl>& future = nullptr);
  // A request whose sender's future lives inside it (see own_future).
  struct with_own_future_t {};
  static constexpr with_own_future_t with_own_future{};
  request_impl(const std::shared_ptr<endpoint_context>& parent, protocol::Message&& message, with_own_future_t);
  ~request_impl() override;

  // Made as make_shared would, from a cache of request blocks that the thread keeps (a thread
  // that frees a request keeps its block for the next one it makes).
  static std::shared_ptr<request_impl> make(const std::shared_ptr<endpoint_context>& parent,
                                            protocol::Message&& message, completion_callback callback,
                                            const std::shared_ptr<future_result_impl>& future = nullptr);
  static std::shared_ptr<request_impl> make(const std::shared_ptr<endpoint_context>& parent,
                                            protocol::Message&& message, with_own_future_t);
  // An empty message for a post, made from the storage of the last request this thread freed
  // (with an empty payload attached when `with_payload`, to be packed into).
  static protocol::Message reused_message(bool with_payload);

  // The future made inside `self` (made with_own_future), sharing its reference count: the future
  // holds its request, and the request tells its future without looking it up.
  static std::shared_ptr<future_result_impl> own_future(const std::shared_ptr<request_impl>& self) {
    return {self, &self->own_future_};
  }

  int64_t id() const override { return id_; }
  const protocol::Message& message() const override;
  request_handler handler() const override;
  uint32_t parent_id() const override;
  bool is_get() const override;
  bool is_set() const override;
  bool is_remove() const override;
  bool is_subscribe() const override;
  bool is_broadcast() const override;
  std::string path() const override;
  bool unpack_payload(google::protobuf::Message& target) const override;
  void unpack_payload_or_throw(google::protobuf::Message& target) const override;
  const google::protobuf::Any& payload() const override;
  std::string to_string() const override;
  status complete(const google::protobuf::Message& result) override;
  status complete() override;
  status complete_with_error(int32_t code, const std::string& what) override;
  status complete_from(const std::shared_ptr<request>& other) override;
  status complete_from(const protocol::Message& reply) override;
  // As complete_from(reply), but the reply's payload is taken rather than copied: `reply` is left
  // with the request's own payload in its place.
  status complete_taking(protocol::Message& reply);
  status defer() override;
  status detach() override;
  status forward(const std::string& path, const google::protobuf::Any* payload) override;
  void forward_to(const std::string& path, const google::protobuf::Any* payload) override;
  bool succeeded() const override;
  bool is_completed() const override;
  int32_t result_code() const override;
  std::string result_what() const override;

  void set_message_queue(const std::shared_ptr<message_queue>& queue);
  bool records_queue(const message_queue* queue) const { return queue_tag_.load(std::memory_order_acquire) == queue; }
  void set_future(const std::shared_ptr<future_result_impl>& future);
  // Gives the sender's future, if any, a helper for its waiters (see wait_helper).
  void set_wait_helper(const std::weak_ptr<wait_helper>& helper);
  // Makes the route the parent and its handler this request's handler (held-back requests).
  void attach_route(const std::shared_ptr<endpoint_context>& route);
  bool has_future() const;
  // A copy of the message taken under the message lock.
  protocol::Message message_copy() const;
  completion_callback completion_callback_copy() const;
  void watch();
  void unwatch();
  // The handler to call: the route's own, never a copy, or the request's when it has no route;
  // null when there is none. The request holds its route; when the route was attached later (and
  // could change again), `keep` holds it for the call as well.
  const request_handler* handler_for_call(std::shared_ptr<endpoint_context>& keep) const;
  // Path and verb never change once the request exists: read without a lock.
  const std::string& path_ref() const { return message_.path(); }
  int32_t verb_value() const { return static_cast<int32_t>(message_.verb()); }

  // Whether the queue that holds it has handed it to its handler and not let it go yet. Set and
  // read only under that queue's lock.
  void set_handed_over(bool on) { handed_over_ = on; }
  bool handed_over() const { return handed_over_; }

  // The next id the process-wide counter hands out (for tests of the numbering).
  static int64_t peek_next_id();

 private:
  // What a completion does to the payload while the request is still pending: `pack` packs the
  // source message, `copy` copies the source, which is then another payload (an Any), `take`
  // swaps payloads with `taken`.
  enum class payload_action { keep, pack, copy, clear, take };
  status settle(int32_t code, const std::string& what, payload_action action, const google::protobuf::Message* source,
                google::protobuf::Any* taken = nullptr);
  int32_t result_code_unlocked() const;
  bool unpack_unlocked(google::protobuf::Message& target) const;
  status mark_for_later(status st);
  void run_callback();

  const int64_t id_;
  mutable queue_mutex lock_;
  // The answer's result, lent to message_ by the completion when the message has none of its own:
  // a result allocated on the answering thread would be freed on the sender's, which costs both
  // threads a trip to the allocator's shared bins per request. Taken back before message_ goes.
  protocol::Result result_block_;
  protocol::Message message_;
  // The result code as last set under the lock; 0 while pending.
  std::atomic<int32_t> code_{0};
  std::atomic<bool> watched_{false};  // tracked by the watchdog now
  // Set once attach_route has run: only then may the route change after construction.
  std::atomic<bool> rerouted_{false};

  request_handler handler_;
  std::shared_ptr<endpoint_context> parent_;
  // Weak: a queue holds its requests, and a request left in a queue must not keep it alive.
  std::weak_ptr<message_queue> queue_;
  // The queue is the route's own (parent_'s), set at construction: the route holds it for as long
  // as this request holds the route, so it is read from there and queue_ stays empty, which spares
  // each routed request a count up and down on the queue. Cleared, under the lock, once queue_ is
  // set or the route changes.
  bool queue_from_route_ = false;
  // Which queue `queue_` names, readable without the lock, so that a push onto the queue the
  // request was made for records nothing again.
  std::atomic<const message_queue*> queue_tag_{nullptr};
  completion_callback callback_;
  std::weak_ptr<future_result_impl> future_;
  bool handed_over_ = false;  // guarded by the lock of the queue that holds the request
  bool has_own_future_ = false;          // set at construction only
  future_result_impl own_future_{this};  // told when has_own_future_, instead of future_
};

}  // namespace qorv::router
