#pragma once
// Shared helpers of the router tests: a log capture, a router fixture and a scriptable endpoint.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_protocol/message.pb.h"
#include "router/endpoint_base.h"
#include "router/future_result.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "test_support/command.h"

namespace qorv::router::test {

// Collects every log line (its text) of the default logger while the capture lives. One capturing
// logger is installed for the whole test program and never replaced, since router workers may be
// logging at any moment; a capture only marks the lines that arrive during its life.
class log_capture {
 public:
  log_capture() {
    auto& s = shared_sink();
    std::lock_guard lock(s.lines_mutex);
    s.lines.clear();
    s.capturing = true;
  }
  ~log_capture() {
    auto& s = shared_sink();
    std::lock_guard lock(s.lines_mutex);
    s.capturing = false;
    s.lines.clear();
  }

  std::vector<std::string> lines() {
    auto& s = shared_sink();
    std::lock_guard lock(s.lines_mutex);
    return s.lines;
  }
  // How many lines contain `text`.
  size_t count(const std::string& text) {
    auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  bool contains(const std::string& text) { return count(text) > 0; }
  // Waits until a line contains `text` or the time is up.
  bool wait_for(const std::string& text, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return contains(text);
  }

 private:
  struct sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    bool capturing = false;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      if (capturing) lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  static sink& shared_sink() {
    static std::shared_ptr<sink> instance = [] {
      auto s = std::make_shared<sink>();
      auto logger = std::make_shared<spdlog::logger>("capture", s);
      logger->set_level(spdlog::level::trace);
      spdlog::set_default_logger(logger);
      return s;
    }();
    return *instance;
  }
};

// Installs the capturing logger before any test starts a worker thread.
inline const bool log_capture_installed = [] {
  log_capture warm_up;
  return true;
}();

// An endpoint whose hooks and routes tests script through members.
class test_endpoint : public endpoint_base {
 public:
  explicit test_endpoint(std::string name) : endpoint_base(std::move(name)) {}
  std::function<void(test_endpoint&)> routes;
  std::function<request::status(std::shared_ptr<request>)> start_handler;
  std::function<request::status(std::shared_ptr<request>)> stop_handler;
  std::function<bool(uint32_t)> heart_beat_hook;
  std::vector<std::string> hooks;
  std::mutex hooks_mutex;

  void register_routes() override {
    if (routes) routes(*this);
  }
  void on_will_start() override { note("on_will_start"); }
  void on_started() override { note("on_started"); }
  void on_will_stop() override { note("on_will_stop"); }
  void on_stopped() override { note("on_stopped"); }
  request::status on_start(std::shared_ptr<request> r) override {
    return start_handler ? start_handler(std::move(r)) : endpoint_base::on_start(std::move(r));
  }
  request::status on_stop(std::shared_ptr<request> r) override {
    return stop_handler ? stop_handler(std::move(r)) : endpoint_base::on_stop(std::move(r));
  }
  bool on_heart_beat(uint32_t value) override {
    return heart_beat_hook ? heart_beat_hook(value) : endpoint_base::on_heart_beat(value);
  }
  std::vector<std::string> hook_log() {
    std::lock_guard lock(hooks_mutex);
    return hooks;
  }

 private:
  void note(const std::string& hook) {
    std::lock_guard lock(hooks_mutex);
    hooks.push_back(hook);
  }
};

inline protocol::Message make_message(protocol::Message::Verb verb, const std::string& path) {
  protocol::Message m;
  m.set_verb(verb);
  m.set_path(path);
  return m;
}

// One string of a message, by its accessor, for the tests of the storage a thread keeps.
struct message_string {
  const char* name;
  std::string* (*field)(protocol::Message&);
};

// The strings of a message that a kept message keeps storage for: the payload's and the top level's.
inline std::vector<message_string> kept_message_strings() {
  return {{"payload value", [](protocol::Message& m) { return m.mutable_payload()->mutable_value(); }},
          {"payload type", [](protocol::Message& m) { return m.mutable_payload()->mutable_type_url(); }},
          {"id", [](protocol::Message& m) { return m.mutable_msg_id(); }},
          {"path", [](protocol::Message& m) { return m.mutable_path(); }},
          {"origin", [](protocol::Message& m) { return m.mutable_origin(); }}};
}

// For each of `strings` at 64 KiB and one byte past it, runs `reuse` on a thread of its own (which
// keeps nothing yet): it gives the capacity that string has in the thread's next message after one
// whose string had that size. Storage up to the limit is kept, and larger storage let go.
inline void expect_storage_kept_up_to_64_KiB(const std::vector<message_string>& strings,
                                             const std::function<size_t(const message_string&, size_t)>& reuse) {
  constexpr size_t kLimit = 64 * 1024;
  for (const auto& string : strings) {
    for (const size_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(testing::Message() << string.name << " of " << size);
      size_t capacity = 0;
      std::thread([&] { capacity = reuse(string, size); }).join();
      if (size <= kLimit)
        EXPECT_GE(capacity, size) << "not kept";
      else
        EXPECT_LT(capacity, kLimit) << "kept";
    }
  }
}

// A router created through the singleton for the test, with a short watchdog period.
class router_fixture : public ::testing::Test {
 protected:
  void SetUp() override { create_router(); }
  void TearDown() override {
    if (router::instance() != nullptr) {
      if (started_ && !stopped_) router::instance()->stop();
      router::destroy();
    }
  }
  void create_router(uint64_t watchdog_period_ms = router_watchdog::default_period_ms) {
    router::create("test_router", watchdog_period_ms);
  }
  std::shared_ptr<router_impl> impl() { return router::instance()->impl(); }
  void start() {
    router::instance()->start();
    started_ = true;
  }
  void stop() {
    router::instance()->stop();
    stopped_ = true;
  }
  std::shared_ptr<test_endpoint> add_endpoint(const std::string& name, std::function<void(test_endpoint&)> routes) {
    auto e = std::make_shared<test_endpoint>(name);
    e->routes = std::move(routes);
    register_endpoint(e);
    return e;
  }
  // Posts and waits up to 10 s for the answer.
  request_ptr post_and_wait(protocol::Message m) {
    auto future = post_message(m, nullptr);
    if (!future->wait_for(qorv::test::hung_ms())) return nullptr;
    return future->get();
  }

  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace qorv::router::test
