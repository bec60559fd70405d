#pragma once
// The per-endpoint queue of requests.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "router/request.h"

namespace qorv::protocol {
class RegistrationTokens;
}

namespace qorv::router {

class message_queue {
 public:
  virtual ~message_queue() = default;
  // Registers a route of the queue's endpoint with the router; the token, 0 when refused.
  virtual uint32_t register_handler(uint32_t verb, const std::string& path, request_handler handler,
                                    std::shared_ptr<google::protobuf::Message> prototype) = 0;
  virtual void unregister_endpoint(uint32_t token) = 0;
  virtual protocol::RegistrationTokens registration_tokens() = 0;
  virtual void unregister_all() = 0;
  virtual std::string name() = 0;
  // Blocks until nothing is queued, pending, current or in service, or gives up (~120 s).
  virtual void wait_until_idle() = 0;
  virtual std::list<request_ptr> queued_requests() = 0;
  virtual std::list<request_ptr> pending_requests() = 0;
  // Enables processing and schedules it.
  virtual void start() = 0;
  // Disables processing; returns the previous value.
  virtual bool pause_processing() = 0;
  virtual bool is_processing_enabled() = 0;
};

using message_queue_ptr = std::shared_ptr<message_queue>;

}  // namespace qorv::router
