#pragma once

#include "router/endpoint_base.h"

namespace qorv::router {

class router_impl;

// The built-in endpoint "router": answers GET "/routes" with every route the router knows.
class router_endpoint final : public endpoint_base {
 public:
  explicit router_endpoint(router_impl* router);
  ~router_endpoint() override = default;
  void register_routes() override;
  request::status handle_routes(std::shared_ptr<request> request);

 private:
  router_impl* router_;  // not owned; outlives this endpoint
};

}  // namespace qorv::router
