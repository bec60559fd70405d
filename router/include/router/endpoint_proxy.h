#pragma once

#include <memory>

#include "router/endpoint_base.h"

namespace qorv::router {

// Base of endpoints that serve, in this process, the routes of an endpoint living elsewhere (the
// updater proxy). Its queue, made through the router, is named "endpoint_proxy".
class endpoint_proxy : public endpoint_base {
 public:
  endpoint_proxy() : endpoint_base("endpoint_proxy") {}
  ~endpoint_proxy() override = default;
  // Records the routes that `local` declares, to serve them with forwarding handlers.
  virtual void set_local_endpoint(std::shared_ptr<endpoint_base> local) = 0;
};

}  // namespace qorv::router
