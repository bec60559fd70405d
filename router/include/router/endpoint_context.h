#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "router/request.h"
#include "utils/object_oriented/shared_object.h"

namespace qorv::router {

class message_queue_impl;

// The routing table's entry for one registration: ties a path and verb to a queue and a handler
// and is the gate through which routed requests enter the queue. Made by the router. Pushes come
// only from dispatch, under the routing table's reader lock, and the router unregisters a route
// only once it has taken it out of the table under the writer lock: no push runs beside or after
// the unregistration, so the gate needs no lock of its own.
class endpoint_context final : public utils::object_oriented::SharedObject<endpoint_context> {
 public:
  enum state_value : int32_t { idle = 1, processing = 2, unregistered = 3 };

  endpoint_context(uint32_t token, int32_t verb, std::string path, std::shared_ptr<message_queue_impl> queue,
                   request_handler handler);
  ~endpoint_context() override = default;

  // False (with a warning) once unregistered; else the queue's push result.
  bool push_request(const request_ptr& request);
  enum class push_outcome { scheduled, queued, refused };
  // As push_request, telling a refusal apart from a request that waits behind others. Takes the
  // request over, unless it refuses it.
  push_outcome push(request_ptr&& request, bool info);
  // Refuses further requests and cancels the ones the queue still holds for this registration.
  void unregister();

  uint32_t token() const { return token_; }
  int32_t verb() const { return verb_; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<message_queue_impl>& queue() const { return queue_; }
  const request_handler& handler() const { return handler_; }
  int32_t state();

 private:
  const uint32_t token_;
  std::atomic<int32_t> state_{idle};
  const int32_t verb_;
  const std::string path_;
  const std::shared_ptr<message_queue_impl> queue_;
  const request_handler handler_;
};

}  // namespace qorv::router
