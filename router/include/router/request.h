#pragma once
// A request: one message in flight through the router, answered exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace google::protobuf {
class Any;
class Message;
}  // namespace google::protobuf

namespace qorv::protocol {
class Message;
}

namespace qorv::router {

class request;
class endpoint_context;
class message_queue;
class future_result;

// Thrown when a payload does not unpack into the type a handler expects. The message queue turns
// it into INVALID_ARG (-1) with the exception's text.
class request_unpack_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The interface every handler, endpoint and sender sees. Always owned through std::shared_ptr.
// Any thread may complete a request; it leaves "pending" exactly once.
class request {
 public:
  // What a handler returns to its message queue.
  enum status : int {
    completed = 42,    // answered
    deferred = 7776,   // answered later; the queue waits for the answer
    detached = 10958,  // answered later; the queue moves on
  };
  using handler_type = std::function<status(std::shared_ptr<request>)>;
  using callback_type = std::function<void(std::shared_ptr<request>)>;

  virtual ~request() = default;

  virtual int64_t id() const = 0;
  // The stored message. Callers on other threads must not hold the reference across a completion.
  virtual const protocol::Message& message() const = 0;
  virtual handler_type handler() const = 0;
  // Registration token of the route this request was dispatched through; 0 when none.
  virtual uint32_t parent_id() const = 0;
  virtual bool is_get() const = 0;
  virtual bool is_set() const = 0;
  virtual bool is_remove() const = 0;
  virtual bool is_subscribe() const = 0;
  virtual bool is_broadcast() const = 0;
  virtual std::string path() const = 0;
  // False when the result code is negative or the payload is not of the target's type.
  virtual bool unpack_payload(google::protobuf::Message& target) const = 0;
  // As unpack_payload, but throws request_unpack_exception on failure.
  virtual void unpack_payload_or_throw(google::protobuf::Message& target) const = 0;
  virtual const google::protobuf::Any& payload() const = 0;
  // "[<id> - <verb name> <path>]".
  virtual std::string to_string() const = 0;
  virtual status complete(const google::protobuf::Message& result) = 0;
  virtual status complete() = 0;
  // The one completing operation: the first non-zero code wins; -4 (cancelled) sticks.
  virtual status complete_with_error(int32_t code, const std::string& what) = 0;
  virtual status complete_from(const std::shared_ptr<request>& other) = 0;
  virtual status complete_from(const protocol::Message& reply) = 0;
  virtual status defer() = 0;
  virtual status detach() = 0;
  virtual status forward(const std::string& path, const google::protobuf::Any* payload) = 0;
  virtual void forward_to(const std::string& path, const google::protobuf::Any* payload) = 0;
  virtual bool succeeded() const = 0;
  virtual bool is_completed() const = 0;
  virtual int32_t result_code() const = 0;
  virtual std::string result_what() const = 0;
};

using request_ptr = std::shared_ptr<request>;
using request_handler = request::handler_type;
using completion_callback = request::callback_type;

// A request carrying only a path with verb SET, a handler and a callback (lifecycle requests,
// error carriers).
request_ptr make_request(const std::string& path, request_handler handler, completion_callback callback);
// A request for a routed message; the handler is the route's when a route is given.
request_ptr make_request(const std::shared_ptr<endpoint_context>& parent, const protocol::Message& message,
                         completion_callback callback);
// The same, taking the message over instead of copying it.
request_ptr make_request(const std::shared_ptr<endpoint_context>& parent, protocol::Message&& message,
                         completion_callback callback);

}  // namespace qorv::router
