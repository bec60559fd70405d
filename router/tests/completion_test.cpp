/*
 * Checks who answers a request and on which thread: the callback queue while a router exists, the
 * completing thread once it is gone, and the router's destruction for requests still queued. The
 * tests share the router fixture, and three of them drop the router themselves halfway through.
 * Callbacks and handlers report back through locals captured by reference, so each test has to see
 * its answer before those locals go out of scope.
 */
#include <future>

#include "concurrent/dp_queue.h"
#include "router/endpoint_lifecycler.h"
#include "router/request_impl.h"
#include "router_test_support.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

using completion_test = router_fixture;

TEST_F(completion_test, callbacks_run_on_the_callback_queue_and_a_throwing_one_does_not_stop_the_next) {
  log_capture log;
  std::promise<std::thread::id> second_ran;
  auto first = make_request("/one", nullptr, [](std::shared_ptr<request>) {
    throw request_unpack_exception("Wrong payload format!");
  });
  auto second = make_request("/two", nullptr, [&](std::shared_ptr<request>) {
    second_ran.set_value(std::this_thread::get_id());
  });
  first->complete();
  second->complete();
  auto f = second_ran.get_future();
  // The bounded wait comes before get(), so a callback that never runs fails the test instead of
  // hanging it.
  ASSERT_EQ(f.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_TRUE(log.wait_for("Callback failed to unpack payload: Wrong payload format!. Continuing processing...", qorv::test::hung_ms()));
}

TEST_F(completion_test, without_a_router_the_callback_still_runs_on_the_completing_thread) {
  router::destroy();
  // A plain variable is enough: the callback is expected to run inside complete(), so it is
  // written before the check below reads it, on the same thread.
  std::thread::id ran_on;
  auto r = make_request("/late", nullptr, [&](std::shared_ptr<request> done) {
    ran_on = std::this_thread::get_id();
    EXPECT_TRUE(done->succeeded());
  });
  r->complete();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(completion_test, destroying_the_router_while_a_handler_runs_waits_for_it) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  add_endpoint("slow", [&](test_endpoint& e) {
    // Two requests may reach this handler, and a second set_value on the promise would throw, so
    // the flag lets the first run alone signal. Its shared_ptr keeps the lambda copyable, which an
    // atomic held by value would not.
    e.register_get_handler("/slow", [&, first = std::make_shared<std::atomic<bool>>(true)](std::shared_ptr<request> r) {
      if (first->exchange(false)) entered.set_value();
      // Keeps the handler busy after it has signalled, so that destroy() begins while it still
      // runs; finished is then read without a wait, which proves that destroy() waited.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      return r->complete();
    }, nullptr);
  });
  start();
  protocol::Message m = make_message(protocol::Message::GET, "/slow");
  auto f = post_message(m, nullptr);
  entered.get_future().wait();
  protocol::Message behind_message = m;
  auto behind = post_message(behind_message, nullptr);
  // No stop: the owner drops the router while its worker is still inside the handler.
  router::destroy();
  EXPECT_TRUE(finished);
  ASSERT_TRUE(f->is_ready());
  EXPECT_TRUE(f->get()->succeeded());
  // The request queued behind it is answered (by the same job, or cancelled), not dropped.
  ASSERT_TRUE(behind->is_ready());
  // 1 is success and -4 the shutdown cancellation; which one comes depends on whether the worker
  // reached the second request in time.
  const int32_t code = behind->get()->result_code();
  EXPECT_TRUE(code == 1 || code == -4) << code;
}

TEST_F(completion_test, requests_left_in_queues_of_a_router_dropped_without_stop_are_cancelled) {
  auto e = add_endpoint("never_started", [](test_endpoint&) {});
  std::promise<std::pair<int32_t, std::string>> answer;
  // Registered but never started: its queue does not process.
  e->push_request(make_request("/waiting", [](std::shared_ptr<request> r) { return r->complete(); },
                               [&](std::shared_ptr<request> r) { answer.set_value({r->result_code(), r->result_what()}); }));
  router::destroy();
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<int32_t, std::string>{-4, "system is shutting down."}));
}

TEST_F(completion_test, lifecycler_wait_async_calls_back_from_the_background_queue) {
  concurrent::dpInit();
  auto e = std::make_shared<test_endpoint>("async");
  auto owner = make_request("/owner", nullptr, nullptr);
  auto lifecycler = endpoint_lifecycler_impl::create(owner);
  lifecycler->start_endpoint(e);
  std::promise<std::thread::id> called;
  EXPECT_EQ(lifecycler->wait_async([&] { called.set_value(std::this_thread::get_id()); }), request::detached);
  auto f = called.get_future();
  ASSERT_EQ(f.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // Read without waiting: the callback must come after the start has finished, not merely after it
  // was requested.
  EXPECT_EQ(e->lifecycle_state(), "started");
  concurrent::dpShutdown(true);
}

}  // namespace
}  // namespace qorv::router::test
