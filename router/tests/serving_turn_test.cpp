// A request answered by its own handler on the serving thread is let go of by the queue at its
// answer, in the same step that takes the next request; the next handler still waits for the
// running one to return.

#include <future>
#include <thread>

#include "router/message_queue_impl.h"
#include "router/request_impl.h"
#include "router_test_support.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

class serving_turn_test : public router_fixture {
 protected:
  std::shared_ptr<message_queue_impl> new_queue(const std::string& name) {
    return std::static_pointer_cast<message_queue_impl>(impl()->create_message_queue(name));
  }
  static request_ptr request_with(request_handler handler, completion_callback done = nullptr) {
    return make_request("/turn", std::move(handler), std::move(done));
  }
};

// A one-shot signal a test thread can wait on with a generous bound.
struct signal {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void raise() { promise.set_value(); }
  bool wait() const { return future.wait_for(qorv::test::hung_bound()) == std::future_status::ready; }
};

bool contains(const std::list<request_ptr>& list, const request_ptr& r) {
  return std::find(list.begin(), list.end(), r) != list.end();
}

TEST_F(serving_turn_test, an_answer_is_delivered_while_its_handler_still_runs_and_the_next_handler_waits) {
  auto q = new_queue("turn");
  signal answered, release, callback_ran;
  std::atomic<int> next_calls{0};
  auto first = request_with(
      [&](std::shared_ptr<request> r) {
        const auto st = r->complete();
        answered.raise();
        release.wait();
        return st;
      },
      [&](std::shared_ptr<request>) { callback_ran.raise(); });
  auto second = request_with([&](std::shared_ptr<request> r) {
    ++next_calls;
    return r->complete();
  });
  q->push_request(first);
  q->push_request(second);
  ASSERT_TRUE(answered.wait());
  // The sender hears at once, and the queue has let go of the answered request...
  EXPECT_TRUE(callback_ran.wait());
  EXPECT_FALSE(contains(q->pending_requests(), first));
  // ...but the next request is not handled before the first handler returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // must expire
  EXPECT_EQ(next_calls.load(), 0);
  EXPECT_FALSE(second->is_completed());
  release.raise();
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (!second->is_completed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(second->succeeded());
  EXPECT_EQ(next_calls.load(), 1);
  EXPECT_TRUE(q->pending_requests().empty());
  EXPECT_TRUE(q->queued_requests().empty());
}

TEST_F(serving_turn_test, a_request_cancelled_behind_an_answered_handler_never_reaches_its_handler) {
  auto q = new_queue("cancel");
  signal answered, release;
  std::atomic<int> b_calls{0};
  const uint32_t token_a = q->register_handler(1, "/a", [&](std::shared_ptr<request> r) {
    if (r->message().msg_id() != "blocking") return r->complete();
    const auto st = r->complete();
    answered.raise();
    release.wait();
    return st;
  }, nullptr);
  const uint32_t token_b = q->register_handler(1, "/b", [&](std::shared_ptr<request> r) {
    ++b_calls;
    return r->complete();
  }, nullptr);
  ASSERT_NE(token_a, 0u);
  ASSERT_NE(token_b, 0u);
  start();
  protocol::Message blocking = make_message(protocol::Message::GET, "/a");
  blocking.set_msg_id("blocking");
  auto a = post_message(blocking, nullptr);
  auto b = post_message(make_message(protocol::Message::GET, "/b"), nullptr);
  ASSERT_TRUE(answered.wait());
  ASSERT_TRUE(a->wait_for(qorv::test::hung_ms()));
  q->unregister_endpoint(token_b);
  ASSERT_TRUE(b->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(b->get()->result_code(), -4);
  release.raise();
  // The queue is served in order: once a later request is answered, b would have run.
  auto after = post_and_wait(make_message(protocol::Message::GET, "/a"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->succeeded());
  EXPECT_EQ(b_calls.load(), 0);
  EXPECT_TRUE(q->pending_requests().empty());
}

TEST_F(serving_turn_test, answers_from_other_threads_and_detached_answers_keep_the_queue_going) {
  // Answered on another thread while the handler waits for it; answered and then detached;
  // answered twice. Each lets the queue go on, and the queue ends empty.
  log_capture log;
  auto q = new_queue("mixed");
  std::vector<request_ptr> requests;
  requests.push_back(request_with([](std::shared_ptr<request> r) {
    std::thread([r] { r->complete(); }).join();
    return request::completed;
  }));
  requests.push_back(request_with([](std::shared_ptr<request> r) {
    r->complete();
    return r->detach();
  }));
  requests.push_back(request_with([](std::shared_ptr<request> r) {
    r->complete();
    return r->complete_with_error(-2, "again");
  }));
  requests.push_back(request_with([](std::shared_ptr<request> r) { return r->complete(); }));
  for (const auto& r : requests) q->push_request(r);
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (!requests.back()->is_completed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const auto& r : requests) EXPECT_TRUE(r->succeeded()) << r->to_string();
  EXPECT_TRUE(log.contains("has completed already"));
  q->set_idle_wait(1000, 1);
  log_capture idle;
  q->wait_until_idle();
  EXPECT_FALSE(idle.contains("Giving up"));
  EXPECT_TRUE(q->pending_requests().empty());
}

}  // namespace
}  // namespace qorv::router::test
