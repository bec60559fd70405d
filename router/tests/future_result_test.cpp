#include <functional>
#include <limits>
#include <thread>

#include "router/future_result_impl.h"
#include "router/request_impl.h"
#include "router_test_support.h"
#include "test_support/command.h"

namespace qorv::router::test {
namespace {

TEST(future_result, fresh_future_is_not_ready_without_waiting) {
  auto f = future_result_impl::create();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(f->is_ready());
  EXPECT_FALSE(f->wait_for(-5));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
}

TEST(future_result, wait_with_largest_limit_returns_when_set) {
  auto f = future_result_impl::create();
  auto r = make_request("/p", nullptr, nullptr);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f->set_result(r);
  });
  EXPECT_TRUE(f->wait_for(std::numeric_limits<int64_t>::max()));
  setter.join();
  EXPECT_EQ(f->get(), r);
}

// A helper that answers on the waiter's thread, records what it was given, or does nothing.
class answering_helper : public wait_helper {
 public:
  explicit answering_helper(std::function<void()> answer) : answer_(std::move(answer)) {}
  void help_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point until) override {
    ++calls;
    last_until = until;
    thread = std::this_thread::get_id();
    if (answer_) answer_();
    ready_after = ready();
  }
  int calls = 0;
  std::chrono::steady_clock::time_point last_until{};
  std::thread::id thread;
  bool ready_after = false;

 private:
  std::function<void()> answer_;
};

// A waiter lets the future's helper work before it waits, on its own thread and with its own
// deadline: an answer the helper brings ends the wait at once. The first helper counts; a helper
// gone, or a future already answered, costs the waiter nothing; `get` helps without a limit.
TEST(future_result, waiters_let_the_helper_work_first) {
  auto r = make_request("/p", nullptr, nullptr);
  {
    auto f = future_result_impl::create();
    auto helper = std::make_shared<answering_helper>([&] { f->set_result(r); });
    auto other = std::make_shared<answering_helper>(nullptr);
    f->set_helper(helper);
    f->set_helper(other);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(f->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(helper->calls, 1);
    EXPECT_EQ(other->calls, 0);
    EXPECT_EQ(helper->thread, std::this_thread::get_id());
    EXPECT_TRUE(helper->ready_after);
    EXPECT_GE(helper->last_until, before + std::chrono::seconds(59));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_TRUE(f->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(helper->calls, 1) << "helped though answered";
  }
  {
    auto f = future_result_impl::create();
    auto helper = std::make_shared<answering_helper>([&] { f->set_result(r); });
    f->set_helper(helper);
    EXPECT_EQ(f->get(), r);
    EXPECT_EQ(helper->calls, 1);
    EXPECT_EQ(helper->last_until, std::chrono::steady_clock::time_point::max());
  }
  {
    auto f = future_result_impl::create();
    auto helper = std::make_shared<answering_helper>(nullptr);
    f->set_helper(helper);
    EXPECT_FALSE(f->wait_for(1));
    EXPECT_EQ(helper->calls, 1);
    EXPECT_FALSE(helper->ready_after);
    helper.reset();
    EXPECT_FALSE(f->wait_for(1));
  }
}

TEST(future_result, wait_for_times_out) {
  auto f = future_result_impl::create();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(f->wait_for(30));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(30));
}

TEST(future_result, second_result_is_ignored_with_a_warning) {
  log_capture log;
  auto f = future_result_impl::create();
  auto first = make_request("/a", nullptr, nullptr);
  f->set_result(first);
  f->set_result(make_request("/b", nullptr, nullptr));
  EXPECT_EQ(f->get(), first);
  EXPECT_TRUE(log.contains("trying to set result to a future_result twice"));
}

TEST(future_result, set_error_carries_path_code_and_text) {
  auto f = future_result_impl::create();
  f->set_error(make_message(protocol::Message::GET, "/nowhere"), -3, "message path '/nowhere' not found.");
  ASSERT_TRUE(f->is_ready());
  auto r = f->get();
  EXPECT_EQ(r->path(), "/nowhere");
  EXPECT_TRUE(r->is_set());
  EXPECT_EQ(r->result_code(), -3);
  EXPECT_EQ(r->result_what(), "message path '/nowhere' not found.");
}

TEST(future_result, completing_a_bound_request_wakes_every_waiter) {
  auto f = future_result_impl::create();
  auto r = std::static_pointer_cast<request_impl>(make_request("/p", nullptr, nullptr));
  r->set_future(f);
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      f->get();
      ++woke;
    });
  r->complete();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
}

// Waiters that went to sleep (well past their spin) are woken by the answer, whether they wait
// without a limit or with one; one whose limit passes first returns false and leaves the others.
TEST(future_result, sleeping_waiters_wake_on_the_answer_and_a_short_limit_expires_alone) {
  auto f = future_result_impl::create();
  auto r = std::static_pointer_cast<request_impl>(make_request("/p", nullptr, nullptr));
  r->set_future(f);
  std::atomic<int> woke{0};
  std::atomic<bool> short_wait_result{true};
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] {
    if (f->get()) ++woke;
  });
  waiters.emplace_back([&] {
    if (f->wait_for(qorv::test::hung_ms())) ++woke;
  });
  std::thread short_waiter([&] { short_wait_result = f->wait_for(20); });
  short_waiter.join();
  EXPECT_FALSE(short_wait_result);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the others are asleep by now
  EXPECT_EQ(woke, 0);
  const auto completed = std::chrono::steady_clock::now();
  r->complete();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - completed, std::chrono::seconds(10));
  EXPECT_TRUE(f->is_ready());
}

}  // namespace
}  // namespace qorv::router::test
