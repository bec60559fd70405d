/*
 * Checks how requests that stay uncompleted are noticed. The first tests call the watchdog's
 * alarms by hand and count log lines, so their outcome doesn't depend on timing. The fixture tests
 * send real messages through a started router, once with its own watchdog reporting to the log and
 * once with an installed operation tracker that records tokens. Handlers and callbacks may run on
 * other threads, so the shared vectors are guarded by a mutex.
 */
#include <future>

#include "router/request_impl.h"
#include "router/router_watchdog.h"
#include "router_test_support.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

TEST(router_watchdog, reports_a_request_once_at_the_second_alarm_then_forgets_it) {
  log_capture log;
  router_watchdog dog(std::numeric_limits<int64_t>::max() / 2);  // alarms driven by hand
  auto stuck = make_request("/stuck", nullptr, nullptr);
  auto quick = make_request("/quick", nullptr, nullptr);
  dog.track(stuck);
  // A duplicate track adds nothing: three calls leave two watched requests.
  dog.track(stuck);
  dog.track(quick);
  EXPECT_EQ(dog.watched(), 2u);
  dog.untrack(quick);
  // The first alarm only ages the request; the second reports and drops it, so a request gets at
  // least one full period before it is reported.
  dog.on_alarm();
  EXPECT_EQ(log.count("has not completed in a looooong time!"), 0u);
  dog.on_alarm();
  EXPECT_EQ(log.count("Request " + stuck->to_string() + " has not completed in a looooong time!"), 1u);
  EXPECT_EQ(dog.watched(), 0u);
  dog.on_alarm();
  dog.on_alarm();
  EXPECT_EQ(log.count("has not completed in a looooong time!"), 1u);
}

TEST(router_watchdog, request_tracked_again_while_in_the_older_generation_is_reported_twice) {
  log_capture log;
  router_watchdog dog(std::numeric_limits<int64_t>::max() / 2);
  auto r = make_request("/twice", nullptr, nullptr);
  dog.track(r);
  dog.on_alarm();
  // The older entry stays beside the new one, so the second alarm reports the first tracking and
  // the third alarm reports this one.
  dog.track(r);
  dog.on_alarm();
  dog.on_alarm();
  EXPECT_EQ(log.count("has not completed in a looooong time!"), 2u);
  // Untracking a request that was never tracked must be harmless.
  dog.untrack(make_request("/never", nullptr, nullptr));
}

TEST(watchdog_scope, holds_no_token_without_a_tracker) {
  watchdog_scope scope("updates_endpoint_impl::on_will_start", "<");
  EXPECT_EQ(scope.token(), 0u);
}

using watchdog_router_test = router_fixture;

TEST_F(watchdog_router_test, deferred_request_that_waits_too_long_is_reported_completed_one_is_not) {
  router::destroy();
  create_router(20);
  log_capture log;
  std::mutex m;
  std::vector<std::shared_ptr<request>> held;
  add_endpoint("slow", [&](test_endpoint& e) {
    e.register_get_handler("/slow", [&](std::shared_ptr<request> r) {
      std::lock_guard lock(m);
      held.push_back(r);
      // The request stays pending after the handler returns; the copy in held lets the test
      // complete it later.
      return r->defer();
    }, nullptr);
    e.register_get_handler("/quick", [&](std::shared_ptr<request> r) {
      auto st = r->detach();
      r->complete();
      return st;
    }, nullptr);
  });
  start();
  protocol::Message quick = make_message(protocol::Message::GET, "/quick");
  ASSERT_TRUE(post_message(quick, nullptr)->wait_for(qorv::test::hung_ms()));
  protocol::Message slow = make_message(protocol::Message::GET, "/slow");
  auto f = post_message(slow, nullptr);
  ASSERT_TRUE(log.wait_for("has not completed in a looooong time!", qorv::test::hung_ms()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // must expire
  EXPECT_EQ(log.count("has not completed in a looooong time!"), 1u);
  // The single report counted above is thus the slow request's, which shows that the quick one was
  // not reported.
  EXPECT_EQ(log.count("GET /slow] has not completed"), 1u);
  std::lock_guard lock(m);
  held.front()->complete();
  EXPECT_TRUE(f->wait_for(qorv::test::hung_ms()));
}

}  // namespace
}  // namespace qorv::router::test

namespace qorv::router::test {
namespace {

// Records what the router asks of an operation tracker.
class recording_tracker : public operation_tracker {
 public:
  uint64_t track(const std::string& name, const std::string& marker) override {
    std::lock_guard lock(m);
    tracked.push_back(name + " " + marker);
    // Tokens start at 1, as 0 is what a scope without a tracker returns.
    return ++next;
  }
  void untrack(uint64_t token) override {
    std::lock_guard lock(m);
    untracked.push_back(token);
  }
  std::mutex m;
  std::vector<std::string> tracked;
  std::vector<uint64_t> untracked;
  uint64_t next = 0;
};

TEST_F(watchdog_router_test, with_a_tracker_sent_messages_are_tracked_until_their_callback) {
  recording_tracker tracker;
  set_operation_tracker(&tracker);
  {
    watchdog_scope scope("an operation", "<");
    EXPECT_EQ(scope.token(), 1u);
  }
  add_endpoint("a", [](test_endpoint& e) {
    e.register_get_handler("/tracked", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  });
  start();
  std::promise<void> done;
  router::instance()->send_message(make_message(protocol::Message::GET, "/tracked"),
                                   [&](std::shared_ptr<request>) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(qorv::test::hung_bound()), std::future_status::ready);
  // The promise is set while the callback still runs, so a ready future alone does not show that
  // token 2 was untracked; the router is stopped before the records are compared.
  stop();
  set_operation_tracker(nullptr);
  std::lock_guard lock(tracker.m);
  EXPECT_EQ(tracker.tracked, (std::vector<std::string>{"an operation <", "/tracked <"}));
  EXPECT_EQ(tracker.untracked, (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace qorv::router::test
