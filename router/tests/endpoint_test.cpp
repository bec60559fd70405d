/*
 * Exercises an endpoint from its life cycle to its destruction: state changes and their hooks,
 * route and event registration, dispatch to its handlers, and the lifecycler that starts endpoints
 * and waits for them. Many tests drive an endpoint object directly and inspect its handler table
 * and its queue's registration tokens, which must agree. Those that post requests add the endpoint
 * to the fixture and call start() first. Where a start has to be held open, the handler defers the
 * request and the test completes it later.
 */
#include <cstdlib>
#include <regex>

#include "router/endpoint_lifecycler.h"
#include "router/message_queue_impl.h"
#include "router_test_support.h"
#include "test_support/eventually.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

using endpoint_test = router_fixture;

// Walks one endpoint through a table of events. Each row begins in the state the previous row
// left, so the order of the rows is part of the test.
TEST_F(endpoint_test, life_cycle_events_follow_the_five_states) {
  auto e = std::make_shared<test_endpoint>("life");
  EXPECT_EQ(e->lifecycle_state(), "init");
  struct row {
    const char* event;
    bool moved;
    const char* state;
  };
  // A trigger returns whether the state moved, and a refused one leaves the state alone: "stop" in
  // "init" returns false and stays in "init". The last row shows that a stopped endpoint can be
  // started again.
  const row rows[] = {{"started", false, "init"},  {"stop", false, "init"},     {"stopped", false, "init"},
                      {"start", true, "starting"}, {"start", false, "starting"}, {"started", true, "started"},
                      {"start", false, "started"}, {"stop", true, "stopping"},   {"stopped", true, "stopped"},
                      {"start", true, "starting"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event);
    const std::string ev = row.event;
    // Any event name other than the first three falls through to trigger_stopped, so a misspelt
    // row would test the wrong trigger.
    const bool moved = ev == "start"     ? e->trigger_start()
                       : ev == "started" ? e->trigger_started()
                       : ev == "stop"    ? e->trigger_stop()
                                         : e->trigger_stopped();
    EXPECT_EQ(moved, row.moved);
    EXPECT_EQ(e->lifecycle_state(), row.state);
  }
  // Five rows move the state and five hooks are logged: refused events must not run a hook.
  EXPECT_EQ(e->hook_log(), (std::vector<std::string>{"on_will_start", "on_started", "on_will_stop", "on_stopped",
                                                       "on_will_start"}));
}

TEST_F(endpoint_test, observers_see_hooks_before_the_endpoint_on_entry_into_starting) {
  auto e = std::make_shared<test_endpoint>("observed");
  auto observer = std::make_shared<test_endpoint>("observer");
  e->add_observer(observer);
  // Paused first, so that the last check shows that entering "starting" turns processing back on.
  e->get_message_queue()->pause_processing();
  e->trigger_start();
  EXPECT_EQ(observer->hook_log(), std::vector<std::string>{"on_will_start"});
  EXPECT_TRUE(e->get_message_queue()->is_processing_enabled());
}

TEST_F(endpoint_test, heart_beat_answers_the_endpoints_own_hook) {
  auto e = std::make_shared<test_endpoint>("beat");
  auto observer = std::make_shared<test_endpoint>("observer");
  std::atomic<int> observer_beats{0};
  // The observer answers false while the endpoint's own answer is true, so the first check below
  // shows that an observer is called but its answer is not used. Two heart beats give two observer
  // calls.
  observer->heart_beat_hook = [&](uint32_t) {
    ++observer_beats;
    return false;
  };
  e->add_observer(observer);
  EXPECT_TRUE(e->heart_beat(3));
  e->heart_beat_hook = [](uint32_t) { return false; };
  EXPECT_FALSE(e->heart_beat(3));
  EXPECT_EQ(observer_beats, 2);
  EXPECT_EQ(e->heart_beat_flag(), 0);
}

TEST_F(endpoint_test, synchronous_events_reach_subscribers_in_order) {
  log_capture log;
  auto e = std::make_shared<test_endpoint>("events");
  std::vector<int> calls;
  e->add_event_subscriber("/ev", [&](const protocol::Message&) { calls.push_back(1); });
  e->add_event_subscriber("/ev", [&](const protocol::Message&) { calls.push_back(2); });
  // The vector has no lock and is checked right after the call: subscribers must have run before
  // notify_synchronous_event returns.
  e->notify_synchronous_event(make_message(protocol::Message::BROADCAST, "/ev"));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  e->notify_synchronous_event(make_message(protocol::Message::BROADCAST, "/other"));
  EXPECT_TRUE(log.contains("no subscribers for event /other"));
}

TEST_F(endpoint_test, broadcast_declaration_lists_the_route_without_registering_it) {
  auto e = std::make_shared<test_endpoint>("decl");
  e->register_broadcast("/declared", std::make_shared<protocol::Routes>());
  // A declared broadcast has neither a handler entry nor a queue token, yet the router lists it.
  // The listed payload is the full type name of the message passed in, and the endpoint name stays
  // empty.
  EXPECT_EQ(e->find_handlers(3, "/declared"), nullptr);
  EXPECT_EQ(e->get_message_queue()->registration_tokens().tokens_size(), 0);
  protocol::Routes routes;
  impl()->list_routes(routes);
  ASSERT_EQ(routes.route_size(), 1);
  EXPECT_EQ(routes.route(0).verb(), protocol::Message::BROADCAST);
  EXPECT_EQ(routes.route(0).path(), "/declared");
  EXPECT_EQ(routes.route(0).payload(), "qorv.protocol.Routes");
  EXPECT_EQ(routes.route(0).endpoint(), "");
}

TEST_F(endpoint_test, get_set_remove_registers_three_routes_and_handler_tokens_differ) {
  auto e = std::make_shared<test_endpoint>("gsr");
  request_handler h = [](std::shared_ptr<request> r) { return r->complete(); };
  e->register_get_set_remove("/gsr", h, nullptr);
  EXPECT_EQ(e->get_message_queue()->registration_tokens().tokens_size(), 3);
  // Kinds 1, 2 and 4 are the three routes made by the single call above.
  for (int kind : {1, 2, 4}) EXPECT_NE(e->find_handlers(kind, "/gsr"), nullptr) << kind;
  std::string t1, t2;
  // The same path and kind declared twice gives one route with two handlers. Each handler gets its
  // own token of 32 lower-case hex digits, while the queue counts the route once: 3 from before
  // plus 1 makes 4.
  e->declare_route(1, "/tok", h, nullptr, &t1);
  e->declare_route(1, "/tok", h, nullptr, &t2);
  const std::regex hex("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(t1, hex)) << t1;
  EXPECT_TRUE(std::regex_match(t2, hex)) << t2;
  EXPECT_NE(t1, t2);
  EXPECT_EQ(e->find_handlers(1, "/tok")->handlers.size(), 2u);
  EXPECT_EQ(e->get_message_queue()->registration_tokens().tokens_size(), 4);
}

TEST_F(endpoint_test, clear_routes_empties_tables_and_queue_registrations) {
  auto e = std::make_shared<test_endpoint>("clear");
  e->register_get_handler("/c", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  // The same path gets a request handler and an event subscriber, so the checks cover both tables;
  // clearing them must not move the life-cycle state.
  e->add_event_subscriber("/c", [](const protocol::Message&) {});
  e->clear_routes();
  EXPECT_EQ(e->find_handlers(1, "/c"), nullptr);
  EXPECT_EQ(e->get_message_queue()->registration_tokens().tokens_size(), 0);
  EXPECT_EQ(e->lifecycle_state(), "init");
  log_capture log;
  e->notify_synchronous_event(make_message(protocol::Message::BROADCAST, "/c"));
  EXPECT_TRUE(log.contains("no subscribers for event /c"));
}

TEST_F(endpoint_test, request_reaching_a_cleared_route_is_unreachable) {
  auto e = add_endpoint("cleared", [](test_endpoint& ep) {
    ep.register_get_handler("/later", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  });
  start();
  // The entry found here is the one dispatch uses, not a copy, so emptying its list changes what
  // the router sees. The route itself stays registered, and the request is answered with -9 rather
  // than left waiting.
  auto pair = e->find_handlers(1, "/later");
  ASSERT_NE(pair, nullptr);
  // Empty the handler list behind the route's back, as shutdown does while requests wait.
  pair->handlers.clear();
  auto r = post_and_wait(make_message(protocol::Message::GET, "/later"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_code(), -9);
}

// A queue that serves posts on the posting thread dispatches under the routing table's reader
// lock, while declarations of the same endpoint hold its mutex and wait for the table's writer
// lock: dispatch must not wait for that mutex. Declarers and posters race; all of them finish.
TEST_F(endpoint_test, declarations_and_dispatch_on_the_poster_never_wait_on_each_other) {
  auto e = add_endpoint("declaring", [](test_endpoint& ep) {
    ep.register_get_handler("/busy", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  });
  // Set before start(), so that posts may be served on the posting threads from the first one on.
  // The cast is needed because the switch is reached through the implementation class.
  static_cast<message_queue_impl*>(e->get_message_queue().get())->run_on_poster_when_idle(true);
  start();
  // Counts the declarer and the two posters; each takes itself off as its last step.
  std::atomic<int> running{3};
  std::atomic<bool> declared{false};
  std::atomic<int> failures{0};
  std::thread declarer([&] {
    for (int i = 0; i < 200; ++i)
      e->register_get_handler("/d" + std::to_string(i), [](std::shared_ptr<request> r) { return r->complete(); },
                              nullptr);
    declared = true;
    --running;
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&] {
      // Posters keep going until the last declaration is made, so dispatch and declaration overlap
      // for the whole run of 200.
      while (!declared) {
        auto r = post_and_wait(make_message(protocol::Message::GET, "/busy"));
        if (!r || r->result_code() != 1) ++failures;
      }
      --running;
    });
  }
  // Polls a counter up to a deadline instead of joining at once, because a join on deadlocked
  // threads would never return.
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (running > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running > 0) {
    ADD_FAILURE() << "declarations and posts wait on each other";
    std::abort();  // the threads cannot be joined
  }
  declarer.join();
  for (auto& t : posters) t.join();
  EXPECT_EQ(failures, 0);
  // 200 declared "/d" routes plus "/busy".
  EXPECT_EQ(e->get_message_queue()->registration_tokens().tokens_size(), 201);
}

TEST_F(endpoint_test, destroying_an_endpoint_drops_its_router_made_queue_only) {
  // A weak pointer watches the queue without keeping it alive, so expiry shows that the endpoint
  // was its last owner.
  std::weak_ptr<message_queue> made;
  {
    auto e = std::make_shared<test_endpoint>("made");
    e->register_get_handler("/m", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
    made = e->get_message_queue();
  }
  EXPECT_TRUE(made.expired());
  // A queue handed in from outside outlives its endpoint, and the endpoint's route token stays
  // registered on it.
  auto given = impl()->create_message_queue("given");
  {
    auto e = std::make_shared<endpoint_base>("given_owner", given);
    e->register_get_handler("/g", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  }
  EXPECT_EQ(given->registration_tokens().tokens_size(), 1);
}

TEST_F(endpoint_test, lifecycler_starts_endpoints_and_waits_for_all) {
  auto a = std::make_shared<test_endpoint>("a");
  auto b = std::make_shared<test_endpoint>("b");
  std::shared_ptr<request> b_start;
  std::mutex m;
  // Keeps b in "starting" by deferring its start request. The handler runs on another thread than
  // the test, so b_start is shared under the mutex.
  b->start_handler = [&](std::shared_ptr<request> r) {
    std::lock_guard lock(m);
    b_start = r;
    return r->defer();
  };
  auto lifecycler = endpoint_lifecycler_impl::create();
  lifecycler->start_endpoint(a);
  lifecycler->start_endpoint(b);
  // b's start is held, so the wait ends at its limit; a's start runs on a's own queue, in its own
  // time: waited for, not assumed done within the limit.
  EXPECT_FALSE(lifecycler->wait_for_endpoints_with_timeout(100));
  EXPECT_TRUE(qorv::test::eventually([&] { return a->lifecycle_state() == "started"; }));
  EXPECT_TRUE(qorv::test::eventually([&] {
    std::lock_guard lock(m);
    return b_start != nullptr;
  }));
  EXPECT_EQ(b->lifecycle_state(), "starting");
  // A wait that timed out does not forget the endpoint: b is still pending on the next call.
  EXPECT_FALSE(lifecycler->wait_for_endpoints_with_timeout(1));
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(b_start);
    EXPECT_EQ(b_start->path(), "start:b");
    // An error result ends the wait like a success does, and b still moves to "started".
    b_start->complete_with_error(-8, "failed start still starts");
  }
  EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(10000));
  EXPECT_EQ(b->lifecycle_state(), "started");
  // Already started: no request, nothing pending.
  auto again = endpoint_lifecycler_impl::create();
  again->start_endpoint(a);
  EXPECT_TRUE(again->wait_for_endpoints_with_timeout(1));
}

TEST_F(endpoint_test, lifecycler_wait_without_limit_logs_the_pending_endpoints) {
  log_capture log;
  auto a = std::make_shared<test_endpoint>("unlimited");
  std::shared_ptr<request> start_request;
  std::mutex m;
  a->start_handler = [&](std::shared_ptr<request> r) {
    std::lock_guard lock(m);
    start_request = r;
    return r->defer();
  };
  auto lifecycler = endpoint_lifecycler_impl::create();
  lifecycler->start_endpoint(a);
  std::thread completer([&] {
    for (;;) {
      {
        std::lock_guard lock(m);
        // Completes the start only after the waiter has logged the endpoint's name. Completing
        // earlier could end the wait before that line was written.
        if (start_request && log.contains(" pending endpoint to finish up: unlimited")) {
          start_request->complete();
          return;
        }
      }
      // Sleeps outside the lock's scope, so the start handler can take the mutex and store its
      // request.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A limit of 0 means no limit here, unlike the 1 ms waits in the test above: the call returns
  // once the completer has finished the start.
  EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(0));
  completer.join();
  EXPECT_TRUE(log.contains("waiting for endpoints to finish up: ep left: 1"));
  EXPECT_TRUE(log.contains("done waiting..."));
}

}  // namespace
}  // namespace qorv::router::test
