// The request path without copies: a message given up by its sender is moved into its request,
// a broadcast still hands every route the whole message, handlers are called where the route
// keeps them, and a completion raced from several threads answers once.

#include <google/protobuf/wrappers.pb.h>

#include <future>
#include <thread>

#include "concurrent/dp_queue.h"
#include "router/request_impl.h"
#include "router_test_support.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

using Verb = protocol::Message;
using request_path_test = router_fixture;

// Wraps text in a message type of its own, so it can be packed into a payload and unpacked again
// by type.
google::protobuf::StringValue text_value(const std::string& text) {
  google::protobuf::StringValue v;
  v.set_value(text);
  return v;
}

// A handler that counts how often it is copied.
struct counting_handler {
  // The count is a static inside the function, so copies of copies land in the same number. It is
  // atomic because the router may copy a handler on its own threads, and it is not reset, so a
  // test has to compare it with an earlier reading.
  static std::atomic<int>& copies() {
    static std::atomic<int> n{0};
    return n;
  }
  // The copy constructor below suppresses the implicit default and move constructors, so both are
  // declared here. Without the defaulted move, a move would fall back to the copy constructor and
  // be counted.
  counting_handler() = default;
  counting_handler(const counting_handler&) { ++copies(); }
  counting_handler(counting_handler&&) noexcept = default;
  request::status operator()(const std::shared_ptr<request>& r) const { return r->complete(); }
};

// Registration may copy the handler as often as it likes: the baseline is taken after start(), and
// the twenty requests that follow must leave it unchanged.
TEST_F(request_path_test, handlers_are_not_copied_per_request) {
  add_endpoint("counted", [](test_endpoint& e) { e.register_get_handler("/counted", counting_handler{}, nullptr); });
  start();
  const int after_registration = counting_handler::copies();
  for (int i = 0; i < 20; ++i) {
    auto r = post_and_wait(make_message(Verb::GET, "/counted"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->succeeded());
  }
  EXPECT_EQ(counting_handler::copies(), after_registration);
}

// Runs the same post twice, once moved and once copied in. The handler records the message as it
// arrived, so seen ends with one entry per round, both still holding "payload", while the request
// that comes back holds "answer".
TEST_F(request_path_test, a_given_up_message_arrives_whole_and_a_kept_one_stays_with_its_sender) {
  std::mutex m;
  std::vector<protocol::Message> seen;
  add_endpoint("echo", [&](test_endpoint& e) {
    e.register_set_handler("/whole", [&](std::shared_ptr<request> r) {
      {
        std::lock_guard lock(m);
        seen.push_back(r->message());
      }
      return r->complete(text_value("answer"));
    }, nullptr);
  });
  start();
  const auto payload = text_value("payload");
  for (bool given_up : {true, false}) {
    SCOPED_TRACE(given_up ? "moved" : "kept");
    protocol::Message message = make_message(Verb::SET, "/whole");
    message.set_msg_id("17");
    auto future = given_up ? post_message(std::move(message), &payload) : post_message(message, &payload);
    ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
    auto r = future->get();
    EXPECT_TRUE(r->succeeded());
    // Completing with a value replaces the payload the request came with: the sender unpacks
    // "answer" here and not the "payload" it sent.
    google::protobuf::StringValue answer;
    ASSERT_TRUE(r->unpack_payload(answer));
    EXPECT_EQ(answer.value(), "answer");
    // Only the kept message may be looked at again; the other was moved from and its content is
    // unspecified.
    if (!given_up) {
      // The sender's message is its own: packed, but neither routed away nor answered.
      EXPECT_EQ(message.path(), "/whole");
      EXPECT_EQ(message.msg_id(), "17");
      EXPECT_FALSE(message.has_result());
      EXPECT_TRUE(message.payload().Is<google::protobuf::StringValue>());
    }
  }
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& message : seen) {
    EXPECT_EQ(message.path(), "/whole");
    EXPECT_EQ(message.msg_id(), "17");
    // The sender set no origin, so the router's own name is expected here in both rounds.
    EXPECT_EQ(message.origin(), "test_router");
    google::protobuf::StringValue v;
    ASSERT_TRUE(message.payload().UnpackTo(&v));
    EXPECT_EQ(v.value(), "payload");
  }
}

TEST_F(request_path_test, every_route_of_a_broadcast_or_remove_gets_the_whole_message) {
  // Only the last delivery may take the message over; the ones before must still see all of it.
  std::mutex m;
  std::vector<std::string> seen;
  auto record = [&](const char* who) {
    return [&, who](std::shared_ptr<request> r) {
      google::protobuf::StringValue v;
      const bool unpacked = r->unpack_payload(v);
      std::lock_guard lock(m);
      seen.push_back(std::string(who) + ":" + (unpacked ? v.value() : "<none>") + ":" + r->message().origin());
      return r->complete();
    };
  };
  for (const char* name : {"one", "two", "three"})
    add_endpoint(name, [&, name](test_endpoint& e) {
      e.register_subscription("/many", record(name));
      e.register_remove_handler("/many", record(name), nullptr);
    });
  start();
  for (auto verb : {Verb::BROADCAST, Verb::REMOVE}) {
    SCOPED_TRACE(Verb::Verb_Name(verb));
    {
      // Emptied for each verb, or the entries of the broadcast would already satisfy the wait for
      // three in the remove round.
      std::lock_guard lock(m);
      seen.clear();
    }
    protocol::Message message = make_message(verb, "/many");
    message.set_origin("sender");
    message.mutable_payload()->PackFrom(text_value("all of it"));
    std::promise<void> all_answered;
    std::atomic<int> callbacks{0};
    router::instance()->send_message(message, [&](std::shared_ptr<request> r) {
      EXPECT_TRUE(r->succeeded());
      // One callback comes per route. The promise may be set just once, so it is set by the third
      // call exactly and not by any later one.
      if (++callbacks == 3) all_answered.set_value();
    });
    ASSERT_EQ(all_answered.get_future().wait_for(qorv::test::hung_bound()), std::future_status::ready);
    // A subscriber runs on its own copy, which may finish after the delivery's callback.
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    // The lock is let go before the sleep, since the handlers need it to add their entries.
    for (;;) {
      {
        std::lock_guard lock(m);
        if (seen.size() >= 3 || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(m);
    // The three routes may finish in any order, so the entries are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"one:all of it:sender", "three:all of it:sender", "two:all of it:sender"}));
  }
}

TEST_F(request_path_test, completions_raced_from_several_threads_answer_once) {
  std::promise<std::shared_ptr<request>> handed;
  add_endpoint("later", [&](test_endpoint& e) {
    e.register_set_handler("/race", [&](std::shared_ptr<request> r) {
      // Hands the request out to the test and returns without answering it, which leaves the
      // threads below as the only ones that complete it.
      handed.set_value(r);
      return r->detach();
    }, nullptr);
  });
  start();
  std::atomic<int> callbacks{0};
  std::promise<int32_t> callback_code;
  router::instance()->send_message(make_message(Verb::SET, "/race"), [&](std::shared_ptr<request> r) {
    // A second set_value() would throw, so the code is taken from the first call while the counter
    // still shows any further one.
    if (++callbacks == 1) callback_code.set_value(r->result_code());
  });
  auto handed_future = handed.get_future();
  ASSERT_EQ(handed_future.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  auto r = handed_future.get();
  std::vector<std::thread> threads;
  // The codes all differ and none is 0, which would leave the request pending. Each thread holds
  // its own reference to the request. Which one wins is open, so the checks below compare the code
  // the callback saw with the one the request kept.
  for (int code : {-2, -5, -6, -8, 1}) threads.emplace_back([r, code] { r->complete_with_error(code, "racer"); });
  for (auto& t : threads) t.join();
  auto code_future = callback_code.get_future();
  ASSERT_EQ(code_future.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  const int32_t code = code_future.get();
  EXPECT_EQ(code, r->result_code());
  EXPECT_NE(code, 0);
  // Every completion queued what it would call back before returning: let them all run.
  if (auto callbacks_queue = router_callback_queue()) callbacks_queue->wait();
  EXPECT_EQ(callbacks, 1);
}

}  // namespace
}  // namespace qorv::router::test
