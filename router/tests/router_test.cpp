/*
 * Drives a whole router with small test endpoints through its life: before the start, while
 * active, during a stop and after it is gone. A test registers endpoints, starts the router and
 * posts messages; a handler answers its request, and the sender sees the code, text and payload
 * through a future or a callback. Handlers and callbacks may run on other threads, so what they
 * record goes through mutexes, atomics and promises. Where nothing signals the end of some work, a
 * test polls up to a generous bound, so that a hang becomes a failure.
 */
#include <google/protobuf/wrappers.pb.h>

#include <ctime>
#include <future>
#include <set>

#include "router/request_impl.h"
#include "router_test_support.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

using Verb = protocol::Message;

// Makes a handler that answers with a fixed text. The text is copied into the handler, which lives
// on after the caller's string is gone.
request_handler answer_with(const std::string& text) {
  return [text](std::shared_ptr<request> r) {
    google::protobuf::StringValue v;
    v.set_value(text);
    return r->complete(v);
  };
}

std::string answer_text(const request_ptr& r) {
  google::protobuf::StringValue v;
  return r && r->unpack_payload(v) ? v.value() : std::string("<none>");
}

using router_test = router_fixture;

// Until the start a post is accepted but held back, which the count shows going from 1 to 0. The
// future can be asked for its request repeatedly, unlike a std::future.
TEST_F(router_test, message_posted_before_start_is_answered_after_start_through_its_future) {
  add_endpoint("a", [](test_endpoint& e) { e.register_get_handler("/held", answer_with("late"), nullptr); });
  protocol::Message m = make_message(Verb::GET, "/held");
  auto future = post_message(m, nullptr);
  EXPECT_FALSE(future->is_ready());
  EXPECT_EQ(impl()->held_back_count(), 1u);
  start();
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(future->get()->result_code(), 1);
  EXPECT_EQ(answer_text(future->get()), "late");
  EXPECT_EQ(impl()->held_back_count(), 0u);
}

// Nothing but the callback can tell the sender here, so it must survive being held back. It refers
// to the local promise, which the wait below keeps alive until the callback has come.
TEST_F(router_test, sent_message_held_back_without_future_reaches_its_callback) {
  add_endpoint("a", [](test_endpoint& e) { e.register_set_handler("/cb", answer_with("ok"), nullptr); });
  std::promise<int32_t> code;
  router::instance()->send_message(make_message(Verb::SET, "/cb"),
                                   [&](std::shared_ptr<request> r) { code.set_value(r->result_code()); });
  start();
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_EQ(f.get(), 1);
}

// GET and SET stop at the route registered first, so its counter reaches 2 while the other stays
// 0. The broadcast then adds one to both, which makes 3 and 1.
TEST_F(router_test, get_and_set_reach_only_the_first_route_broadcast_reaches_all) {
  std::atomic<int> first_calls{0}, second_calls{0};
  auto count_and_answer = [](std::atomic<int>& counter, std::string text) {
    // The counter is shared with the test and so held by reference; the text is copied into the
    // handler.
    return [&counter, text](std::shared_ptr<request> r) {
      ++counter;
      google::protobuf::StringValue v;
      v.set_value(text);
      return r->complete(v);
    };
  };
  add_endpoint("first", [&](test_endpoint& e) {
    e.register_get_handler("/shared", count_and_answer(first_calls, "first"), nullptr);
    e.register_set_handler("/shared", count_and_answer(first_calls, "first"), nullptr);
    e.register_subscription("/event", count_and_answer(first_calls, "first"));
  });
  add_endpoint("second", [&](test_endpoint& e) {
    e.register_get_handler("/shared", count_and_answer(second_calls, "second"), nullptr);
    e.register_set_handler("/shared", count_and_answer(second_calls, "second"), nullptr);
    e.register_subscription("/event", count_and_answer(second_calls, "second"));
  });
  start();
  for (auto verb : {Verb::GET, Verb::SET}) {
    auto r = post_and_wait(make_message(verb, "/shared"));
    ASSERT_TRUE(r);
    EXPECT_EQ(answer_text(r), "first");
  }
  EXPECT_EQ(first_calls, 2);
  EXPECT_EQ(second_calls, 0);

  std::mutex m;
  std::condition_variable cv;
  int callbacks = 0;
  // The callback is called once for each of the two subscribers. It counts under the mutex, so the
  // wait below cannot miss a call that came before it began.
  send_broadcast("/event", nullptr, [&](std::shared_ptr<request> r) {
    EXPECT_EQ(r->result_code(), 1);
    std::lock_guard lock(m);
    ++callbacks;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, qorv::test::hung_bound(), [&] { return callbacks == 2; }));
  lock.unlock();
  // The subscribers' copies run before the delivery's job ends; wait for both counters.
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while ((first_calls < 3 || second_calls < 1) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(first_calls, 3);
  EXPECT_EQ(second_calls, 1);
}

// The two routes answer the same request, but its future takes a single result. The first answer
// sets it, and the second leaves just a line in the log.
TEST_F(router_test, remove_reaches_both_routes_and_the_future_takes_the_first_answer) {
  log_capture log;
  std::atomic<int> calls{0};
  for (const char* name : {"one", "two"})
    add_endpoint(name, [&](test_endpoint& e) {
      e.register_remove_handler("/gone", [&](std::shared_ptr<request> r) {
        ++calls;
        return r->complete();
      }, nullptr);
    });
  start();
  protocol::Message remove = make_message(Verb::REMOVE, "/gone");
  auto future = post_message(remove, nullptr);  // kept alive: the second answer must find it
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  auto r = future->get();
  EXPECT_TRUE(r->succeeded());
  // The second answer may come after the future is ready, so the line is waited for. Both handlers
  // count before they answer, so once the line is there calls is 2.
  EXPECT_TRUE(log.wait_for("trying to set result to a future_result twice", qorv::test::hung_ms()));
  EXPECT_EQ(calls, 2);
}

// A path nobody registered gives -3. A known path without a handler for the verb gives -1 and
// names verb and path, while a message that may not be sent at all gives -1 with "message
// invalid!".
TEST_F(router_test, envelope_and_routing_failures_answer_with_their_codes) {
  add_endpoint("a", [](test_endpoint& e) { e.register_set_handler("/only_set", answer_with("x"), nullptr); });
  start();
  struct row {
    const char* name;
    protocol::Message message;
    int32_t code;
    std::string what;
    const char* log;
  };
  protocol::Message with_result = make_message(Verb::GET, "/only_set");
  with_result.mutable_result()->set_code(protocol::Result::SUCCESS);
  const row rows[] = {
      {"unknown path", make_message(Verb::GET, "/nowhere"), -3, "message path '/nowhere' not found.", ""},
      {"verb without route", make_message(Verb::GET, "/only_set"), -1, "no handler for 'GET /only_set'.", ""},
      {"invalid verb", make_message(Verb::INVALID, "/only_set"), -1, "no handler for 'INVALID /only_set'.", ""},
      {"subscribe", make_message(Verb::SUBSCRIBE, "/only_set"), -1, "message invalid!",
       "It is NOT valid to send a message with verb 'SUBSCRIBE'"},
      {"unsubscribe", make_message(Verb::UNSUBSCRIBE, "/only_set"), -1, "message invalid!",
       "It is NOT valid to send a message with verb 'UNSUBSCRIBE'"},
      {"result filled in", with_result, -1, "message invalid!", "RESULT already filled in"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_capture log;
    auto r = post_and_wait(row.message);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_code(), row.code);
    EXPECT_EQ(r->result_what(), row.what);
    // Rows with a log text are the messages refused before any routing, and these also write the
    // general line checked here. The other rows are routed and fail there.
    if (*row.log) {
      EXPECT_TRUE(log.contains(row.log));
      EXPECT_TRUE(log.contains("Trying to send invalid message! - not sending it."));
    }
  }
}

// Each post is waited for before the next is made, which fixes the order of the two origins.
TEST_F(router_test, origin_is_filled_with_the_router_name_unless_given) {
  std::mutex m;
  std::vector<std::string> origins;
  add_endpoint("a", [&](test_endpoint& e) {
    e.register_get_handler("/origin", [&](std::shared_ptr<request> r) {
      std::lock_guard lock(m);
      origins.push_back(r->message().origin());
      return r->complete();
    }, nullptr);
  });
  start();
  post_and_wait(make_message(Verb::GET, "/origin"));
  auto with_origin = make_message(Verb::GET, "/origin");
  with_origin.set_origin("elsewhere");
  post_and_wait(with_origin);
  std::lock_guard lock(m);
  EXPECT_EQ(origins, (std::vector<std::string>{"test_router", "elsewhere"}));
}

// An exception out of a handler becomes the answer. A standard one gives -8 with its type name and
// text, a failed unpack gives -1 with the text alone, and a thrown int, which has no text to read,
// gives -8 with a fixed sentence.
TEST_F(router_test, handler_exceptions_are_answered_with_codes_and_type_names) {
  add_endpoint("a", [](test_endpoint& e) {
    e.register_get_handler("/std", [](std::shared_ptr<request>) -> request::status {
      throw std::runtime_error("boom");
    }, nullptr);
    e.register_get_handler("/unpack", [](std::shared_ptr<request> r) -> request::status {
      google::protobuf::Int32Value v;
      // The GET carries no payload, so this throws and the line after it is not reached.
      r->unpack_payload_or_throw(v);
      return r->complete();
    }, nullptr);
    e.register_get_handler("/unknown", [](std::shared_ptr<request>) -> request::status { throw 7; }, nullptr);
    e.register_get_handler("/after", answer_with("still serving"), nullptr);
  });
  start();
  struct row {
    const char* path;
    int32_t code;
    std::string what;
  };
  const row rows[] = {
      {"/std", -8, "std::runtime_error, boom"},
      {"/unpack", -1, "Wrong payload format!"},
      {"/unknown", -8, "Handler raised an unknown exception."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = post_and_wait(make_message(Verb::GET, row.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_code(), row.code);
    EXPECT_EQ(r->result_what(), row.what);
  }
  // Served by the same endpoint as the three throwing handlers, which shows that an exception does
  // not stop its queue.
  EXPECT_EQ(answer_text(post_and_wait(make_message(Verb::GET, "/after"))), "still serving");
}

TEST_F(router_test, stop_cancels_requests_still_waiting_and_later_posts) {
  std::shared_ptr<request> parked;
  std::mutex m;
  add_endpoint("slow", [&](test_endpoint& e) {
    // Parks the first request unanswered and would complete any later one. If the second request
    // ever ran it would succeed, so its -4 shows that it was cancelled while it waited.
    e.register_get_handler("/park", [&](std::shared_ptr<request> r) {
      std::lock_guard lock(m);
      if (!parked) {
        parked = r;
        return r->defer();
      }
      return r->complete();
    }, nullptr);
  });
  start();
  protocol::Message m1 = make_message(Verb::GET, "/park"), m2 = m1;
  auto first = post_message(m1, nullptr);
  auto second = post_message(m2, nullptr);
  // The first is deferred and holds the queue; the second waits behind it.
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (std::chrono::steady_clock::now() < until) {
    std::lock_guard lock(m);
    if (parked) break;
  }
  EXPECT_FALSE(second->is_ready());
  log_capture log;
  // The stop request waits behind the deferred one: the 5000 ms wait runs out, shutdown goes on.
  const auto stop_began = std::chrono::steady_clock::now();
  stop();
  // The bound lies 100 ms below the 5000 ms wait, to leave room for the timer's tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - stop_began, std::chrono::milliseconds(4900));
  EXPECT_TRUE(log.contains("WARNING: Some endpoints did not transition to STOPPED in due time!"));
  EXPECT_TRUE(log.contains("Removing endpoint: slow"));
  ASSERT_TRUE(first->wait_for(qorv::test::hung_ms()));
  ASSERT_TRUE(second->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(first->get()->result_code(), -4);
  EXPECT_EQ(first->get()->result_what(), "endpoint was unregistered.");
  EXPECT_EQ(second->get()->result_code(), -4);
  // A post made after the stop gets the same code as a cancelled one but another text, which tells
  // a refusal apart from a request that was already queued.
  auto late = post_and_wait(make_message(Verb::GET, "/park"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->result_code(), -4);
  EXPECT_EQ(late->result_what(), "system is shutting down.");
  // A late answer from the handler changes nothing.
  parked->complete();
  EXPECT_EQ(first->get()->result_code(), -4);
}

// One subscriber throws, one returns without answering and one answers with an error. The sender
// still gets 1, since each outcome stays on the subscriber's own copy.
TEST_F(router_test, subscribers_of_one_broadcast_each_get_a_copy_and_failures_stay_theirs) {
  std::atomic<int> ran{0};
  std::mutex m;
  std::vector<std::shared_ptr<request>> copies;
  auto keep = [&](std::shared_ptr<request> r) {
    std::lock_guard lock(m);
    copies.push_back(r);
  };
  add_endpoint("fan", [&](test_endpoint& e) {
    e.register_subscription("/fan", [&](std::shared_ptr<request> r) -> request::status {
      keep(r);
      ++ran;
      throw std::logic_error("bad subscriber");
    });
    e.register_subscription("/fan", [&](std::shared_ptr<request> r) {
      keep(r);
      ++ran;
      return request::deferred;  // returns without completing its copy
    });
    e.register_subscription("/fan", [&](std::shared_ptr<request> r) {
      keep(r);
      ++ran;
      return r->complete_with_error(-12, "own answer");
    });
  });
  start();
  auto r = post_and_wait(make_message(Verb::BROADCAST, "/fan"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_code(), 1);
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (ran < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ran, 3);
  // The delivery's job waits for every subscriber, so a second request on the queue runs after.
  post_and_wait(make_message(Verb::BROADCAST, "/fan"));
  while (ran < 6 && std::chrono::steady_clock::now() < until + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ran, 6);
  std::lock_guard lock(m);
  std::multiset<std::pair<int32_t, std::string>> results;
  // The first three copies belong to the first broadcast, as the second ran only after it.
  // Subscribers of one broadcast may run in any order, hence a multiset. The copy nobody completed
  // has been given code 1 with no text.
  for (size_t i = 0; i < 3; ++i) results.insert({copies[i]->result_code(), copies[i]->result_what()});
  EXPECT_EQ(results, (std::multiset<std::pair<int32_t, std::string>>{
                         {-12, "own answer"}, {-8, "std::logic_error, bad subscriber"}, {1, ""}}));
  // The subscribers got objects of their own, not the request whose answer the sender reads.
  for (const auto& c : copies) EXPECT_NE(c.get(), r.get());
}

// What a send returns is how many times its callback will be called (the updater proxy counts
// the deliveries it waits for by it), in every state of the router and for every way a message
// fails to be routed. One held back until the start is sent again then, its callback called for
// each route it reaches: its count, 1, is the one known when it was sent.
TEST_F(router_test, a_send_returns_how_many_times_its_callback_will_be_called) {
  const auto complete = [](std::shared_ptr<request> r) { return r->complete(); };
  auto a = add_endpoint("a", [&](test_endpoint& e) {
    e.register_subscription("/news", complete);
    e.register_set_handler("/only_set", answer_with("x"), nullptr);
  });
  add_endpoint("b", [&](test_endpoint& e) { e.register_subscription("/news", complete); });
  // One send: what it must return and how often its callback must then run. The two numbers differ
  // in one case, the message held back until the start.
  struct row {
    const char* name;
    protocol::Message message;
    const message_queue* skipped;
    size_t returned;
    size_t calls;
  };
  // Sends, then waits for the calls the count promises and for every callback queued meanwhile.
  const auto sent_and_called = [&](const row& r, const std::function<void()>& then = nullptr) {
    SCOPED_TRACE(r.name);
    // Shared with the callback, so that a call arriving after this function has returned would
    // still find a live counter.
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    const size_t returned =
        impl()->send_message_skipping(r.message, r.skipped, [calls](std::shared_ptr<request>) { ++*calls; });
    EXPECT_EQ(returned, r.returned);
    // Runs between the send and the wait, which lets the first case start the router after its
    // message has been held back.
    if (then) then();
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (*calls < r.calls && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Reaching the expected number is not enough: the callbacks still queued are let run first, so
    // that one call too many is counted as well.
    if (auto callbacks = router_callback_queue()) callbacks->wait();
    EXPECT_EQ(*calls, r.calls);
  };
  // When this is sent the router has not routed anything yet and returns 1. The start then
  // delivers it to both subscribers, so two calls come.
  sent_and_called({"held back until start", make_message(Verb::BROADCAST, "/news"), nullptr, 1, 2}, [&] { start(); });
  // An invalid message gets no callback at all, and so 0. One that finds no route still gets one
  // call, with its failure. Skipping the queue of endpoint a leaves b as the only receiver of the
  // news.
  const row rows[] = {
      {"invalid", make_message(Verb::SUBSCRIBE, "/news"), nullptr, 0, 0},
      {"unknown path", make_message(Verb::SET, "/nowhere"), nullptr, 1, 1},
      {"verb without route", make_message(Verb::GET, "/only_set"), nullptr, 1, 1},
      {"set", make_message(Verb::SET, "/only_set"), nullptr, 1, 1},
      {"two subscribers", make_message(Verb::BROADCAST, "/news"), nullptr, 2, 2},
      {"one of them skipped", make_message(Verb::BROADCAST, "/news"), a->get_message_queue().get(), 1, 1},
  };
  for (const auto& r : rows) sent_and_called(r);
  stop();
  // After the stop a broadcast no longer reaches its two subscribers; the single call brings the
  // refusal.
  sent_and_called({"shutting down", make_message(Verb::BROADCAST, "/news"), nullptr, 1, 1});
}

// The listener subscribes to the announcements and notes the verb and path of the message packed
// inside each. Two come from the start-up, one from "/late" although it gets two handlers, and
// three from "/gsr", one for each of its verbs: six in all.
TEST_F(router_test, first_handler_of_a_route_announces_it_on_subscribe_event) {
  std::mutex m;
  std::vector<std::pair<int, std::string>> announcements;
  add_endpoint("listener", [&](test_endpoint& e) {
    e.register_subscription("/subscribe/event", [&](std::shared_ptr<request> r) {
      protocol::Message inner;
      // The announcement is itself a protocol message carried as the payload of another, and it is
      // the inner one that names the route.
      EXPECT_TRUE(r->unpack_payload(inner));
      EXPECT_EQ(inner.origin(), "internal");
      std::lock_guard lock(m);
      announcements.emplace_back(inner.verb(), inner.path());
      return r->complete();
    });
  });
  auto announcer = add_endpoint("announcer", [](test_endpoint&) {});
  start();
  announcer->register_get_handler("/late", answer_with("x"), nullptr);
  announcer->register_get_handler("/late", answer_with("never"), nullptr);
  announcer->register_get_set_remove("/gsr", answer_with("y"), nullptr);
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  for (;;) {
    {
      std::lock_guard lock(m);
      if (announcements.size() >= 6 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Six entries end the loop above at once, so a seventh could still be on its way. This pause
  // gives it time to arrive and make the comparison fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // must expire
  std::lock_guard lock(m);
  // Announcements made while routes are registered at start-up are held back and come first.
  EXPECT_EQ(announcements, (std::vector<std::pair<int, std::string>>{{5, "/subscribe/event"},
                                                                     {5, "/routes"},
                                                                     {5, "/late"},
                                                                     {5, "/gsr"},
                                                                     {5, "/gsr"},
                                                                     {5, "/gsr"}}));
  // The second handler registered for this route answers "never"; the first one registered is the
  // one that serves a GET.
  EXPECT_EQ(answer_text(post_and_wait(make_message(Verb::GET, "/late"))), "x");
}

// CPU time of the calling thread, which a loaded machine does not stretch as it does the wall clock.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Stops the router with a blocked queue of some 200000 requests, 100000 more parked outside it and
// four threads still posting. No future may be left open, and the stop must not cost much more
// than the posting did. Both are timed on this thread, in its own CPU time.
TEST_F(router_test, stop_while_requests_are_in_flight_answers_every_future) {
  // Each cancelled request writes a warning line (and a debug line with its message as JSON): with
  // a line per request the times below would measure the logger, not the router.
  struct quiet_log {
    quiet_log() { spdlog::default_logger()->set_level(spdlog::level::err); }
    // The destructor sets the level back even when an ASSERT leaves the test early, so later tests
    // can find their lines in the log again.
    ~quiet_log() { spdlog::default_logger()->set_level(spdlog::level::trace); }
  } quiet;
  // Parked requests are handed over and never answered by their handler: only the stop does.
  std::mutex parked_mutex;
  std::vector<request_ptr> parked;
  auto park = [&](std::shared_ptr<request> r) {
    // A detached request leaves the queue free for the next, so any number can be parked at once;
    // the deferred one in hold() blocks the queue instead.
    auto status = r->detach();
    std::lock_guard lock(parked_mutex);
    parked.push_back(r);
    return status;
  };
  auto parked_count = [&] {
    std::lock_guard lock(parked_mutex);
    return parked.size();
  };
  add_endpoint("busy", [&](test_endpoint& e) {
    e.register_set_handler("/work", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
    e.register_get_handler("/detached", park, nullptr);
  });
  // A queue outside any endpoint (its stop waits for none): parked "/b" requests, then an "/a"
  // request that is deferred and never answered, so that all later ones of both routes wait in
  // it, interleaved, until the stop cancels them.
  auto flood = impl()->create_message_queue("flood");
  std::atomic<int> held{0};
  auto hold = [&](std::shared_ptr<request> r) {
    ++held;
    return r->defer();
  };
  // Without both routes the posts below would be answered as failures instead of waiting for the
  // stop.
  ASSERT_NE(flood->register_handler(Verb::GET, "/a", hold, nullptr), 0u);
  ASSERT_NE(flood->register_handler(Verb::SET, "/b", park, nullptr), 0u);
  start();

  // The condition is asked once more after the loop, so one that comes true just as the time runs
  // out still counts.
  auto wait_until = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  constexpr int detached = 100000;
  constexpr int flooded = 200000;
  std::vector<future_result_ptr> waiting;
  // Room for all 300001 futures is made beforehand, so that the growing of this vector does not
  // enter the time measured for posting.
  waiting.reserve(detached + 1 + flooded);
  for (int i = 0; i < detached; ++i) waiting.push_back(post_message(make_message(Verb::SET, "/b"), nullptr));
  // All "/b" requests must be parked before the "/a" request goes in, as nothing behind that one
  // runs any more.
  ASSERT_TRUE(wait_until([&] { return parked_count() == detached; }));
  waiting.push_back(post_message(make_message(Verb::GET, "/a"), nullptr));
  // From here on the queue is blocked, so every request of the flood is sure to be waiting in it
  // when the stop comes.
  ASSERT_TRUE(wait_until([&] { return held == 1; }));
  const auto posting_began = thread_cpu_time();
  // Even numbers go to "/a" and odd ones to "/b", so the requests of the two routes alternate in
  // the queue. Cancelling one route therefore has to pick its requests out from between those of
  // the other.
  for (int i = 0; i < flooded; ++i)
    waiting.push_back(post_message(make_message(i % 2 ? Verb::SET : Verb::GET, i % 2 ? "/b" : "/a"), nullptr));
  const auto posting = thread_cpu_time() - posting_began;

  // Senders go on posting while the router stops, each until its first refusal or a fixed count.
  constexpr int per_sender = 20000;
  std::atomic<int> posted{0};
  // One vector per sender, all created before the threads start, so each thread appends to its own
  // without a lock. They are read only after the join.
  std::vector<std::vector<future_result_ptr>> sent(4);
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] {
      for (int n = 0; n < per_sender; ++n) {
        // Two senders post to the route that answers and two to the one that parks, so the stop
        // meets both kinds.
        auto f = post_message(make_message(i % 2 ? Verb::SET : Verb::GET, i % 2 ? "/work" : "/detached"), nullptr);
        sent[i].push_back(f);
        ++posted;
        // Readiness is asked first because a request parked by its handler would make get() wait
        // for the stop.
        if (f->is_ready() && f->get()->result_what() == "system is shutting down.") return;
      }
    });
  // Of at most 80000 posts 40000 are made before the stop begins, so it runs while the senders are
  // busy.
  EXPECT_TRUE(wait_until([&] { return posted >= 2 * per_sender; }));
  const auto stop_began = thread_cpu_time();
  const auto stop_began_wall = std::chrono::steady_clock::now();
  stop();
  const auto stopping = thread_cpu_time() - stop_began;
  const auto stopping_wall = std::chrono::steady_clock::now() - stop_began_wall;
  // Must come before the vectors in sent are read.
  for (auto& t : senders) t.join();

  // The stop cancels on this thread: its work costs about what posting the cancelled requests did
  // (a few times, with the senders' requests); a stop that moves the rest of the queue for every
  // cancelled request takes fifty times more.
  using std::chrono::milliseconds;
  // If posting took 200 ms, the stop may take 6 * 200 + 500 = 1700 ms. The fixed part keeps the
  // limit reasonable when posting is very quick.
  EXPECT_LT(stopping, 6 * posting + milliseconds(500))
      << std::chrono::duration_cast<milliseconds>(stopping).count() << " ms of CPU to stop ("
      << std::chrono::duration_cast<milliseconds>(stopping_wall).count() << " ms in all), "
      << std::chrono::duration_cast<milliseconds>(posting).count() << " ms to post " << flooded;
  for (const auto& f : waiting) {
    // There is no waiting here: by the time stop() has returned each future must be answered.
    // ASSERT ends the test at the first one that is not, instead of printing up to 300001
    // failures.
    ASSERT_TRUE(f->is_ready());
    ASSERT_EQ(f->get()->result_code(), -4);
    ASSERT_EQ(f->get()->result_what(), "endpoint was unregistered.");
  }
  std::map<int32_t, int> codes;
  for (const auto& futures : sent)
    for (const auto& f : futures) {
      ASSERT_TRUE(f->is_ready());
      ++codes[f->get()->result_code()];
    }
  // -3: a post that found the router running but its route already removed by the stop; the
  // sender's next post is refused.
  for (const auto& [code, n] : codes) EXPECT_TRUE(code == 1 || code == -4 || (code == -3 && n <= 4)) << code << " x" << n;
  // Some "/work" requests must have succeeded, or the senders were not really posting to an active
  // router. A missing entry reads as 0 and fails the check.
  EXPECT_GT(codes[1], 0);
  std::lock_guard lock(parked_mutex);
  // Handlers kept these requests and never answered them, so their code can only come from the
  // stop.
  for (const auto& r : parked) EXPECT_EQ(r->result_code(), -4);
}

// With no router there is nobody to answer later, so the post itself returns a future that is
// ready, with code -7. Registering an endpoint has no result to return and just writes a log line.
TEST_F(router_test, posting_after_the_router_is_gone_answers_not_ready) {
  router::destroy();
  log_capture log;
  protocol::Message m = make_message(Verb::SET, "/x");
  auto f = post_message(m, nullptr);
  ASSERT_TRUE(f->is_ready());
  EXPECT_EQ(f->get()->result_code(), -7);
  EXPECT_EQ(f->get()->result_what(), "Router isn't valid");
  EXPECT_TRUE(log.contains("Router isn't valid. Path: /x."));
  auto s = post_set_message("/y", nullptr);
  EXPECT_EQ(s->get()->result_code(), -7);
  register_endpoint(std::make_shared<test_endpoint>("orphan"));
  EXPECT_TRUE(log.contains("Router isn't valid.\n") || log.count("Router isn't valid.") >= 1);
  // Unlike a post, which hands back a failed request, a broadcast without a router is dropped with
  // a log line and its callback is not called.
  send_broadcast("/b", nullptr, [](std::shared_ptr<request>) { ADD_FAILURE() << "callback ran"; });
  EXPECT_TRUE(log.contains("Router isn't valid. Path: /b."));
}

// The caller gives just a path and a value. The handler unpacks by type and throws if the payload
// does not fit, which would turn the answer into a failure and not leave seen at 0 unnoticed.
TEST_F(router_test, post_set_message_packs_the_payload) {
  std::mutex m;
  int32_t seen = 0;
  add_endpoint("a", [&](test_endpoint& e) {
    e.register_set_handler("/status", [&](std::shared_ptr<request> r) {
      google::protobuf::Int32Value v;
      r->unpack_payload_or_throw(v);
      std::lock_guard lock(m);
      seen = v.value();
      return r->complete();
    }, nullptr);
  });
  start();
  google::protobuf::Int32Value v;
  v.set_value(77);
  auto f = post_set_message("/status", &v);
  ASSERT_TRUE(f->wait_for(qorv::test::hung_ms()));
  EXPECT_TRUE(f->get()->succeeded());
  std::lock_guard lock(m);
  EXPECT_EQ(seen, 77);
}

// The "/front" handler gives no answer of its own: the payload its sender reads is the one "/back"
// produced. Both routes lie in one endpoint, so "/front" must not sit in its handler waiting for
// that answer.
TEST_F(router_test, forward_completes_the_original_from_the_answer) {
  add_endpoint("a", [](test_endpoint& e) {
    e.register_get_handler("/front", [](std::shared_ptr<request> r) { return r->forward("/back", nullptr); }, nullptr);
    e.register_get_handler("/back", answer_with("from back"), nullptr);
  });
  start();
  auto r = post_and_wait(make_message(Verb::GET, "/front"));
  ASSERT_TRUE(r);
  EXPECT_EQ(answer_text(r), "from back");
}

// While the endpoints are being started the router already routes: the post made in the start
// handler is not held back as one made before start() would be.
TEST_F(router_test, message_posted_from_a_start_handler_is_routed_at_once) {
  add_endpoint("target", [](test_endpoint& e) { e.register_get_handler("/early", answer_with("early"), nullptr); });
  auto starter = std::make_shared<test_endpoint>("starter");
  future_result_ptr from_start;
  // Set before the endpoint is registered, so that it is in place when the router sends the start
  // request.
  starter->start_handler = [&](std::shared_ptr<request> r) {
    protocol::Message m = make_message(Verb::GET, "/early");
    from_start = post_message(m, nullptr);
    return r->complete();
  };
  register_endpoint(starter);
  start();
  // start() returns after the start handler has run, so from_start can be read here without a
  // lock.
  ASSERT_TRUE(from_start);
  ASSERT_TRUE(from_start->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(answer_text(from_start->get()), "early");
  EXPECT_EQ(impl()->held_back_count(), 0u);
  EXPECT_EQ(impl()->state_name(), "active");
}

// A posted request and the future its sender gets are one object: each keeps the other, and both
// go once neither is held, whether the sender drops the future before or after the answer, and
// whichever route of several answers first.
TEST_F(router_test, a_posted_request_and_its_future_go_once_neither_is_held) {
  std::mutex held_mutex;
  // Holding a request here keeps it alive and unanswered after its handler has returned.
  std::vector<request_ptr> held;  // answered by the test, after the sender let go of its future
  add_endpoint("a", [&](test_endpoint& e) {
    e.register_get_handler("/now", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
    e.register_get_handler("/later", [&](std::shared_ptr<request> r) {
      std::lock_guard lock(held_mutex);
      held.push_back(r);
      return r->defer();
    }, nullptr);
  });
  for (const char* name : {"one", "two"})
    add_endpoint(name, [](test_endpoint& e) {
      e.register_remove_handler("/both", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
    });
  start();
  // Dropped by every holder: the queue lets go of a request just after its answer.
  auto gone = [](const std::weak_ptr<request>& r) {
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (!r.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r.expired();
  };

  // The weak pointer watches the request without keeping it. The future goes at the end of the
  // block, and if request and future held each other for good, the wait in gone() would run out.
  std::weak_ptr<request> answered;
  {
    auto future = post_message(make_message(Verb::GET, "/now"), nullptr);
    ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
    answered = future->get();
    EXPECT_TRUE(answered.lock()->succeeded());
  }
  EXPECT_TRUE(gone(answered));

  std::weak_ptr<request> kept;
  {
    // Two routes answer this request, so two deliveries let go of it, at times the test cannot
    // see.
    auto future = post_message(make_message(Verb::REMOVE, "/both"), nullptr);
    ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
    kept = future->get();
    // The request outlives every other holder while its future is held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);  // must expire
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The 50 ms give both deliveries time to let go, after which the held future alone has to keep
    // the request alive and its answer readable.
    EXPECT_FALSE(kept.expired());
    EXPECT_TRUE(future->get()->succeeded());
  }
  EXPECT_TRUE(gone(kept));

  std::weak_ptr<request> late;
  {
    auto future = post_message(make_message(Verb::GET, "/later"), nullptr);
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    // The future may be dropped only after the handler has stored the request, as this case is
    // about a sender that leaves before the answer.
    for (;;) {
      {
        std::lock_guard lock(held_mutex);
        if (!held.empty() || std::chrono::steady_clock::now() >= until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(future->is_ready());
  }
  {
    std::lock_guard lock(held_mutex);
    ASSERT_EQ(held.size(), 1u);
    // The weak pointer is taken before the vector is cleared, while there is still a request to
    // refer to. Completing must work although the sender's future is gone, and clearing then gives
    // up the test's last hold.
    late = held.front();
    EXPECT_EQ(held.front()->complete(), request::completed);
    held.clear();
  }
  EXPECT_TRUE(gone(late));
}

// Below 8 processors the count is raised, as 4 gives 8; from 8 to 10 it is kept, as 9 gives 9;
// above that it is capped, as 16 gives 10. A count of 0, which the standard library may report
// when the number is not known, also gives 8.
TEST(router_workers, worker_count_is_processors_clamped_to_eight_and_ten) {
  const std::pair<uint32_t, uint32_t> rows[] = {{1, 8}, {4, 8}, {8, 8}, {9, 9}, {10, 10}, {16, 10}, {0, 8}};
  for (auto [processors, workers] : rows) EXPECT_EQ(router_impl::worker_count_for(processors), workers) << processors;
}

}  // namespace
}  // namespace qorv::router::test
