#include <future>

#include "router/endpoint_context.h"
#include "router/message_queue_impl.h"
#include "router/request_impl.h"
#include "router_test_support.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

// A queue of the test router, served by its "router" workers once started.
class message_queue_test : public router_fixture {
 protected:
  std::shared_ptr<message_queue_impl> new_queue(const std::string& name) {
    return std::static_pointer_cast<message_queue_impl>(impl()->create_message_queue(name));
  }
  static std::shared_ptr<request_impl> request_with(request_handler handler, completion_callback done = nullptr) {
    return std::static_pointer_cast<request_impl>(make_request("/q", std::move(handler), std::move(done)));
  }
};

// Blocks handlers until released.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void wait_open() {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, qorv::test::hung_bound(), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

bool wait_completed(const request_ptr& r, int ms = qorv::test::hung_ms()) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!r->is_completed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return r->is_completed();
}

TEST_F(message_queue_test, first_push_schedules_second_joins_the_busy_queue) {
  log_capture log;
  auto q = new_queue("q1");
  gate g;
  auto first = request_with([&](std::shared_ptr<request> r) {
    g.wait_open();
    return r->complete();
  });
  auto second = request_with([](std::shared_ptr<request> r) { return r->complete(); });
  EXPECT_TRUE(q->push_request(first));
  ASSERT_TRUE(g.wait_entered(1));
  EXPECT_FALSE(q->push_request(second));
  EXPECT_TRUE(log.contains("  current " + first->to_string()));
  EXPECT_TRUE(log.contains("Q(q1): queued size 1"));
  // The size only: a flooded queue's every push would otherwise log the whole queue.
  EXPECT_FALSE(log.contains("  queued " + second->to_string()));
  EXPECT_FALSE(log.contains("  pending "));
  g.release();
  EXPECT_TRUE(wait_completed(second));
}

TEST_F(message_queue_test, requests_run_one_at_a_time_in_push_order) {
  auto q = new_queue("order");
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::shared_ptr<request_impl>> requests;
  for (int i = 0; i < 50; ++i) {
    requests.push_back(request_with([&, i](std::shared_ptr<request> r) {
      if (++inside > 1) overlapped = true;
      {
        std::lock_guard lock(m);
        seen.push_back(i);
      }
      --inside;
      return r->complete();
    }));
  }
  for (auto& r : requests) q->push_request(r);
  ASSERT_TRUE(wait_completed(requests.back()));
  std::lock_guard lock(m);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(overlapped);
}

// Each request is pushed once the one before was answered, so that the serving loop runs out of
// work every time just as the next push comes: the push finds the loop still waiting for it, or
// ended, or about to end. None may be left in the queue.
TEST_F(message_queue_test, a_push_racing_the_end_of_the_serving_loop_is_still_served) {
  auto q = new_queue("racing");
  std::atomic<int> handled{0};
  for (int i = 0; i < 1000; ++i) {
    auto r = request_with([&](std::shared_ptr<request> done) {
      ++handled;
      return done->complete();
    });
    q->push_request(r);
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (!r->is_completed() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(r->is_completed()) << "request " << i << " was left in the queue";
  }
  EXPECT_EQ(handled.load(), 1000);
}

TEST_F(message_queue_test, a_second_processing_job_leaves_the_serving_one_alone) {
  // A handler that answers its request and then still works: the next request must wait for it,
  // also when a second processing job of the queue comes and goes meanwhile.
  auto q = new_queue("two jobs");
  gate g;
  std::mutex m;
  std::vector<std::string> order;
  auto first = request_with([&](std::shared_ptr<request> r) {
    const auto st = r->complete();
    g.wait_open();
    std::lock_guard lock(m);
    order.push_back("first ends");
    return st;
  });
  auto second = request_with([&](std::shared_ptr<request> r) {
    {
      std::lock_guard lock(m);
      order.push_back("second starts");
    }
    return r->complete();
  });
  EXPECT_TRUE(q->push_request(first));
  ASSERT_TRUE(g.wait_entered(1));
  q->process_next_request();  // a second job: finds the queue served and ends
  EXPECT_FALSE(q->push_request(second));
  g.release();
  ASSERT_TRUE(wait_completed(second));
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"first ends", "second starts"}));
}

TEST_F(message_queue_test, deferred_request_holds_the_queue_detached_does_not) {
  auto q = new_queue("later");
  std::shared_ptr<request> deferred, detached;
  std::atomic<bool> next_ran{false};
  std::promise<std::shared_ptr<request>> deferred_seen;
  auto d = request_with([&](std::shared_ptr<request> r) {
    deferred_seen.set_value(r);
    return r->defer();
  });
  auto after_deferred = request_with([&](std::shared_ptr<request> r) {
    next_ran = true;
    return r->complete();
  });
  q->push_request(d);
  q->push_request(after_deferred);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // must expire
  EXPECT_FALSE(next_ran);
  // Completed on another thread, the queue goes on with a new job.
  deferred = deferred_seen.get_future().get();
  std::thread([&] { deferred->complete(); }).join();
  EXPECT_TRUE(wait_completed(after_deferred));

  std::promise<std::shared_ptr<request>> detached_seen;
  auto x = request_with([&](std::shared_ptr<request> r) {
    detached_seen.set_value(r);
    return r->detach();
  });
  // Its completion callback is queued only after the queue has let go of it.
  std::promise<void> after_detached_done;
  auto after_detached = request_with([](std::shared_ptr<request> r) { return r->complete(); },
                                     [&](std::shared_ptr<request>) { after_detached_done.set_value(); });
  q->push_request(x);
  q->push_request(after_detached);
  ASSERT_EQ(after_detached_done.get_future().wait_for(qorv::test::hung_bound()), std::future_status::ready);
  auto pending = q->pending_requests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front(), x);
  detached = detached_seen.get_future().get();
  detached->complete();
  EXPECT_TRUE(q->pending_requests().empty());
}

TEST_F(message_queue_test, paused_queue_keeps_requests_until_start) {
  auto q = new_queue("paused");
  EXPECT_TRUE(q->pause_processing());
  EXPECT_FALSE(q->is_processing_enabled());
  auto r = request_with([](std::shared_ptr<request> r) { return r->complete(); });
  q->push_request(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // must expire
  EXPECT_FALSE(r->is_completed());
  EXPECT_EQ(q->queued_requests().size(), 1u);
  q->start();
  EXPECT_TRUE(wait_completed(r));
  q->start();  // already enabled: nothing happens
  EXPECT_TRUE(q->is_processing_enabled());
}

TEST_F(message_queue_test, request_without_handler_is_answered_unreachable_instead_of_blocking) {
  log_capture log;
  auto q = new_queue("bare");
  auto bare = request_with(nullptr);
  auto next = request_with([](std::shared_ptr<request> r) { return r->complete(); });
  q->push_request(bare);
  q->push_request(next);
  EXPECT_TRUE(wait_completed(next));
  EXPECT_EQ(bare->result_code(), -9);
  EXPECT_TRUE(log.contains("but it doesn't have a handler!"));
}

TEST_F(message_queue_test, unregistering_a_context_cancels_only_its_requests) {
  auto q = new_queue("purge");
  uint32_t token_a = q->register_handler(1, "/a", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  uint32_t token_b = q->register_handler(1, "/b", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  ASSERT_NE(token_a, 0u);
  ASSERT_NE(token_b, 0u);
  EXPECT_EQ(q->registration_tokens().tokens_size(), 2);
  start();
  gate g2;
  auto blocker2 = request_with([&](std::shared_ptr<request> r) {
    g2.wait_open();
    return r->complete();
  });
  q->push_request(blocker2);
  ASSERT_TRUE(g2.wait_entered(1));
  protocol::Message ma = make_message(protocol::Message::GET, "/a");
  protocol::Message mb = make_message(protocol::Message::GET, "/b");
  auto a2 = post_message(ma, nullptr);
  auto b2 = post_message(mb, nullptr);
  protocol::Message ma3 = make_message(protocol::Message::GET, "/a");
  auto a3 = post_message(ma3, nullptr);
  ASSERT_EQ(q->queued_requests().size(), 3u);
  q->unregister_endpoint(token_a);
  EXPECT_EQ(q->registration_tokens().tokens_size(), 1);
  ASSERT_TRUE(a2->wait_for(qorv::test::hung_ms()));
  ASSERT_TRUE(a3->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(a2->get()->result_code(), -4);
  EXPECT_EQ(a2->get()->result_what(), "endpoint was unregistered.");
  EXPECT_FALSE(b2->is_ready());
  ASSERT_EQ(q->queued_requests().size(), 1u);
  g2.release();
  ASSERT_TRUE(b2->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(b2->get()->result_code(), 1);
  // The route is gone: a new GET finds no path.
  ma = make_message(protocol::Message::GET, "/a");
  auto gone = post_message(ma, nullptr);
  ASSERT_TRUE(gone->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(gone->get()->result_code(), -3);
}

TEST_F(message_queue_test, purge_keeps_the_rest_in_order_and_schedules_once) {
  auto q = new_queue("interleaved");
  std::atomic<int> handed{0};
  auto hold = [&](std::shared_ptr<request> r) {
    ++handed;
    return r->defer();
  };
  const uint32_t token_a = q->register_handler(protocol::Message::GET, "/a", hold, nullptr);
  ASSERT_NE(q->register_handler(protocol::Message::SET, "/b", hold, nullptr), 0u);
  start();
  auto post = [](int i) {
    protocol::Message m = make_message(i % 2 ? protocol::Message::SET : protocol::Message::GET, i % 2 ? "/b" : "/a");
    m.set_msg_id(std::to_string(i));
    return post_message(m, nullptr);
  };
  auto wait_handed = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (handed < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return handed == n;
  };
  // The first /a is deferred and holds the queue; /b and /a requests alternate behind it.
  std::vector<future_result_ptr> futures{post(0)};
  ASSERT_TRUE(wait_handed(1));
  for (int i = 1; i < 40; ++i) futures.push_back(post(i));
  ASSERT_EQ(q->queued_requests().size(), 39u);

  log_capture log;
  q->unregister_endpoint(token_a);
  for (int i = 0; i < 40; i += 2) {
    ASSERT_TRUE(futures[i]->is_ready()) << i;
    EXPECT_EQ(futures[i]->get()->result_code(), -4);
  }
  // The held request let go, one job takes the next: the first /b, then the rest in order.
  ASSERT_TRUE(wait_handed(2));
  std::vector<std::string> left;
  for (const auto& r : q->queued_requests()) left.push_back(r->message().msg_id());
  std::vector<std::string> expected;
  for (int i = 3; i < 40; i += 2) expected.push_back(std::to_string(i));
  EXPECT_EQ(left, expected);
  ASSERT_EQ(q->pending_requests().size(), 1u);
  EXPECT_EQ(q->pending_requests().front()->message().msg_id(), "1");
  // Not a job for each cancelled request while the held one was still current.
  EXPECT_LE(log.count("requesting new thread"), 1u);
}

TEST_F(message_queue_test, unregistered_context_refuses_new_requests) {
  auto q = new_queue("ctx");
  auto context = std::make_shared<endpoint_context>(999, 1, "/ctx", q,
                                                    [](std::shared_ptr<request> r) { return r->complete(); });
  context->unregister();
  log_capture log;
  EXPECT_FALSE(context->push_request(request_with(nullptr)));
  EXPECT_TRUE(log.contains("Message was sent to a non-idle or non-processing endpoint!"));
}

TEST_F(message_queue_test, wait_until_idle_gives_up_on_a_request_that_never_completes) {
  log_capture log;
  auto q = new_queue("stuck");
  q->set_idle_wait(20, 1);
  std::promise<void> handled;
  auto stuck = request_with([&](std::shared_ptr<request> r) {
    handled.set_value();
    return r->defer();
  });
  q->push_request(stuck);
  // Completed only once its handler has deferred it (a loaded machine may start the handler late).
  ASSERT_EQ(handled.get_future().wait_for(qorv::test::hung_bound()), std::future_status::ready);
  q->wait_until_idle();
  EXPECT_TRUE(log.contains("Stopping message queue timed out. Giving up."));
  stuck->complete();
  log_capture quiet;
  q->set_idle_wait(1000, 1);
  q->wait_until_idle();
  EXPECT_FALSE(quiet.contains("Giving up"));
}

// A queue that has nothing to do is idle at once: the stopping thread is not held for an interval.
TEST_F(message_queue_test, wait_until_idle_on_an_idle_queue_does_not_wait_an_interval) {
  auto q = new_queue("idle");
  q->set_idle_wait(2, 60000);
  const auto started = std::chrono::steady_clock::now();
  q->wait_until_idle();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A request answered while it waits (its time limit, a cancellation) never reaches its handler, so
// a handler that would defer it cannot hold the queue with an answered request.
TEST_F(message_queue_test, request_answered_while_queued_is_skipped_and_the_queue_goes_on) {
  // The request before it answered inside its handler (the serving turn takes the next one) or
  // later from another thread (the serving loop takes it).
  for (const bool answered_in_handler : {true, false}) {
    SCOPED_TRACE(answered_in_handler ? "answered in its handler" : "answered later");
    auto q = new_queue(answered_in_handler ? "in_turn" : "later");
    gate g;
    std::atomic<int> handed{0};
    auto first = request_with([&](std::shared_ptr<request> r) {
      g.wait_open();
      return answered_in_handler ? r->complete() : r->defer();
    });
    auto answered = request_with([&](std::shared_ptr<request> r) {
      ++handed;
      return r->defer();
    });
    auto third = request_with([](std::shared_ptr<request> r) { return r->complete(); });
    q->push_request(first);
    ASSERT_TRUE(g.wait_entered(1));
    q->push_request(answered);
    answered->complete_with_error(-4, "gone");
    q->push_request(third);
    g.release();
    if (!answered_in_handler) first->complete();
    EXPECT_TRUE(wait_completed(third));
    EXPECT_EQ(handed.load(), 0);
    EXPECT_EQ(answered->result_code(), -4);
  }
}

TEST_F(message_queue_test, failed_request_is_logged_as_json_when_finalized) {
  log_capture log;
  auto q = new_queue("json");
  auto r = request_with([](std::shared_ptr<request> r) { return r->complete_with_error(-12, "missing thing"); });
  q->push_request(r);
  ASSERT_TRUE(wait_completed(r));
  ASSERT_TRUE(log.wait_for("Q(json): finalized", qorv::test::hung_ms()));
  EXPECT_TRUE(log.contains("\"what\": \"missing thing\""));
}

TEST_F(message_queue_test, registrations_need_a_router) {
  log_capture log;
  auto orphan = std::make_shared<message_queue_impl>(std::weak_ptr<router_impl>(), "orphan");
  EXPECT_EQ(orphan->register_handler(1, "/x", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr), 0u);
  EXPECT_TRUE(log.contains("Router instance has disappeared in message_queue_impl::register_handler()!"));
  auto r = request_with([](std::shared_ptr<request> r) { return r->complete(); });
  EXPECT_FALSE(orphan->push_request(r));
  EXPECT_EQ(orphan->queued_requests().size(), 1u);
}

TEST_F(message_queue_test, add_route_refuses_duplicates_and_bad_arguments) {
  auto q = new_queue("dup");
  request_handler h = [](std::shared_ptr<request> r) { return r->complete(); };
  EXPECT_EQ(impl()->add_route(nullptr, 1, "/d", h, nullptr), 0u);
  EXPECT_EQ(impl()->add_route(q, 0, "/d", h, nullptr), 0u);
  EXPECT_EQ(impl()->add_route(q, 1, "", h, nullptr), 0u);
  const uint32_t first = impl()->add_route(q, 1, "/d", h, nullptr);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(impl()->add_route(q, 1, "/d", h, nullptr), 0u);
  EXPECT_THROW(impl()->unregister(0), std::invalid_argument);
  const uint32_t second = impl()->add_route(q, 2, "/d", h, nullptr);
  EXPECT_EQ(second, first + 1);
}

// A queue that opted in serves a request posted while it is idle on the posting thread, through
// the route's push only; life-cycle pushes and queues that did not opt in hand off to a job.
TEST_F(message_queue_test, idle_opted_in_queue_runs_the_handler_on_the_poster) {
  const auto here = std::this_thread::get_id();
  std::thread::id ran_on;
  auto record = [&](std::shared_ptr<request> r) {
    ran_on = std::this_thread::get_id();
    return r->complete();
  };
  auto plain = new_queue("plain");
  auto r1 = request_with(record);
  plain->push_request(r1, false);
  ASSERT_TRUE(wait_completed(r1));
  EXPECT_NE(ran_on, here);

  auto q = new_queue("on poster");
  q->run_on_poster_when_idle(true);
  auto r2 = request_with(record);
  EXPECT_TRUE(q->push_request(r2, false));
  EXPECT_TRUE(r2->is_completed());
  EXPECT_EQ(ran_on, here);
  auto r3 = request_with(record);
  q->push_request(r3);  // a direct push (start, stop) goes to a job
  ASSERT_TRUE(wait_completed(r3));
  EXPECT_NE(ran_on, here);
  q->wait_until_idle();

  // A detached request leaves the queue idle; a deferred one keeps later posts behind it until
  // answered, and they then run on a job.
  std::shared_ptr<request> held;
  auto detached = request_with([&](std::shared_ptr<request> r) {
    held = r;
    return r->detach();
  });
  q->push_request(detached, false);
  auto r4 = request_with(record);
  q->push_request(r4, false);
  EXPECT_TRUE(r4->is_completed());
  EXPECT_EQ(ran_on, here);
  held->complete();
  auto deferred = request_with([&](std::shared_ptr<request> r) {
    held = r;
    return r->defer();
  });
  q->push_request(deferred, false);
  auto r5 = request_with(record);
  EXPECT_FALSE(q->push_request(r5, false));
  EXPECT_FALSE(r5->is_completed());
  std::thread([&] { held->complete(); }).join();
  ASSERT_TRUE(wait_completed(r5));
  EXPECT_NE(ran_on, here);
  ASSERT_TRUE(wait_completed(deferred));
}

// While a handler runs on one poster, concurrent posters return at once, their requests keep
// each poster's order, and none overlaps another; once drained the queue serves posters again.
TEST_F(message_queue_test, posts_to_a_busy_opted_in_queue_keep_order_and_never_wait) {
  auto q = new_queue("busy on poster");
  q->run_on_poster_when_idle(true);
  gate g;
  auto first = request_with([&](std::shared_ptr<request> r) {
    g.wait_open();
    return r->complete();
  });
  std::thread blocked([&] { q->push_request(first, false); });
  ASSERT_TRUE(g.wait_entered(1));

  constexpr int kPosters = 4;
  constexpr int kEach = 100;
  std::mutex m;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> ran_on_a_poster{false};
  std::vector<std::thread::id> poster_ids(kPosters);
  std::vector<std::shared_ptr<request_impl>> last(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      poster_ids[p] = std::this_thread::get_id();
      for (int i = 0; i < kEach; ++i) {
        auto r = request_with([&, p, i](std::shared_ptr<request> r) {
          if (++inside > 1) overlapped = true;
          if (std::this_thread::get_id() == poster_ids[p]) ran_on_a_poster = true;
          {
            std::lock_guard lock(m);
            seen[p].push_back(i);
          }
          --inside;
          return r->complete();
        });
        EXPECT_FALSE(q->push_request(r, false));
        if (i == kEach - 1) last[p] = r;
      }
    });
  }
  for (auto& t : posters) t.join();  // returned while the first handler still blocks
  EXPECT_FALSE(first->is_completed());
  g.release();
  blocked.join();
  for (auto& r : last) ASSERT_TRUE(wait_completed(r));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(ran_on_a_poster);
  std::vector<int> expected(kEach);
  for (int i = 0; i < kEach; ++i) expected[i] = i;
  std::lock_guard lock(m);
  for (const auto& s : seen) EXPECT_EQ(s, expected);
  // Idle again: the next post is served where it is made.
  bool here = false;
  auto next = request_with([&](std::shared_ptr<request> r) {
    here = true;
    return r->complete();
  });
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (q->pending_count() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q->wait_until_idle();
  EXPECT_TRUE(q->push_request(next, false));
  EXPECT_TRUE(here);
}

}  // namespace
}  // namespace qorv::router::test
