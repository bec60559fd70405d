// The built-in endpoint "router".
#include "router/router_endpoint.h"

#include "common_protocol/message.pb.h"
#include "router/router_impl.h"

namespace qorv::router {

// Serves "/routes" by asking the router for its routing table and completing the request with the
// list. The raw router pointer is not owned.
router_endpoint::router_endpoint(router_impl* router) : endpoint_base("router"), router_(router) {}

void router_endpoint::register_routes() {
  // Weak, so that the stored handler does not keep its own endpoint alive; each call locks it and
  // answers UNREACHABLE once the endpoint has gone.
  std::weak_ptr<endpoint_base> weak = weak_from_this();
  register_get_handler(
      "/routes",
      [weak](std::shared_ptr<request> r) -> request::status {
        auto self = std::static_pointer_cast<router_endpoint>(weak.lock());
        if (!self) return r->complete_with_error(protocol::Result::UNREACHABLE, std::string());
        return self->handle_routes(std::move(r));
      },
      std::make_shared<protocol::Routes>());
}

request::status router_endpoint::handle_routes(std::shared_ptr<request> request) {
  protocol::Routes routes;
  router_->list_routes(routes);
  return request->complete(routes);
}

}  // namespace qorv::router
