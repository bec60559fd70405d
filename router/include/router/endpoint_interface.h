/*
 * Declares, without state or default behaviour, the calls through which an endpoint can be driven
 * without knowing its concrete class.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "router/request.h"

namespace qorv::router {

// The hooks every endpoint offers; endpoint_base gives the defaults.
class endpoint_interface {
 public:
  virtual void register_routes() = 0;
  virtual void on_will_start() = 0;
  // The by-value pointer shares ownership, so an implementation may keep the request after
  // returning.
  virtual request::status on_start(std::shared_ptr<request> request) = 0;
  virtual void on_started() = 0;
  virtual bool on_heart_beat(uint32_t value) = 0;
  virtual void on_will_stop() = 0;
  virtual request::status on_stop(std::shared_ptr<request> request) = 0;
  virtual void on_stopped() = 0;
  virtual void reserved_hook() = 0;
  virtual void notify_synchronous_event(const protocol::Message& event) = 0;
  // Virtual so that deleting through this interface also runs the derived destructor.
  virtual ~endpoint_interface() = default;
  virtual void wait_until_idle() = 0;
};

}  // namespace qorv::router
