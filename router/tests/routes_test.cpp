/*
 * Checks what the router answers to GET /routes. Each test gets its own router from the fixture,
 * registers its routes, starts the router, then posts a request and unpacks the protocol::Routes
 * payload of the answer. The expected lists are exact, so they include the router's own /routes
 * entry.
 */
#include <google/protobuf/wrappers.pb.h>

#include "router_test_support.h"

namespace qorv::router::test {
namespace {

using routes_test = router_fixture;

protocol::Routes get_routes(router_fixture& f, request_ptr r) {
  (void)f;
  protocol::Routes routes;
  // A timed-out post arrives here as null. The check is non-fatal, so the caller then goes on with
  // an empty list.
  EXPECT_TRUE(r && r->unpack_payload(routes));
  return routes;
}

TEST_F(routes_test, router_alone_lists_its_own_route) {
  start();
  auto r = post_and_wait(make_message(protocol::Message::GET, "/routes"));
  auto routes = get_routes(*this, r);
  // Must be fatal, because route(0) below needs an entry.
  ASSERT_EQ(routes.route_size(), 1);
  const auto& route = routes.route(0);
  EXPECT_EQ(route.verb(), protocol::Message::GET);
  EXPECT_EQ(route.path(), "/routes");
  EXPECT_EQ(route.payload(), "qorv.protocol.Routes");
  EXPECT_EQ(route.endpoint(), "router");
  EXPECT_NE(route.example_json().find("\"route\": []"), std::string::npos) << route.example_json();
}

TEST_F(routes_test, listing_is_ordered_by_verb_then_path_bytes) {
  request_handler h = [](std::shared_ptr<request> r) { return r->complete(); };
  add_endpoint("ep", [&](test_endpoint& e) {
    // Registered out of order on purpose, so that registration order cannot pass for sorted order.
    e.register_set_handler("/a", h, nullptr);
    e.register_get_handler("/b/c", h, nullptr);
    e.register_get_handler("/b", h, nullptr);
    e.register_get_handler("/Z", h, nullptr);
    e.register_subscription("/sub", h);
    e.register_broadcast("/announced", std::make_shared<google::protobuf::Int32Value>());
  });
  start();
  auto routes = get_routes(*this, post_and_wait(make_message(protocol::Message::GET, "/routes")));
  std::vector<std::tuple<int, std::string, std::string, std::string>> got;
  for (const auto& r : routes.route()) got.emplace_back(r.verb(), r.path(), r.endpoint(), r.payload());
  // By bytes 'Z' (0x5A) comes before 'b' (0x62), and "/b" before the longer "/b/c". The broadcast
  // has a payload type but no endpoint, the subscription the reverse.
  const std::vector<std::tuple<int, std::string, std::string, std::string>> expected = {
      {1, "/Z", "ep", ""},
      {1, "/b", "ep", ""},
      {1, "/b/c", "ep", ""},
      {1, "/routes", "router", "qorv.protocol.Routes"},
      {2, "/a", "ep", ""},
      {3, "/announced", "", "google.protobuf.Int32Value"},
      {3, "/sub", "ep", ""},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(routes_test, unregistered_route_with_prototype_stays_listed_without_endpoint) {
  auto e = add_endpoint("ep", [](test_endpoint& ep) {
    ep.register_get_handler("/typed", [](std::shared_ptr<request> r) { return r->complete(); },
                            std::make_shared<google::protobuf::StringValue>());
  });
  start();
  // Drops the handler while the router runs; the listing must still show the prototype's type.
  e->get_message_queue()->unregister_all();
  auto gone = post_and_wait(make_message(protocol::Message::GET, "/typed"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->result_code(), -3);
  auto routes = get_routes(*this, post_and_wait(make_message(protocol::Message::GET, "/routes")));
  bool found = false;
  for (const auto& r : routes.route())
    if (r.path() == "/typed") {
      found = true;
      EXPECT_EQ(r.endpoint(), "");
      EXPECT_EQ(r.payload(), "google.protobuf.StringValue");
    }
  // Without this, a listing that lacks /typed would pass, since the loop would check nothing.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qorv::router::test
