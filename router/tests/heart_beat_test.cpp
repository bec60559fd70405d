/*
 * Checks the router's dealings with the heart-beat listener while the feature flag is on. The
 * fixture sets the flag before the base fixture's set-up runs. One test creates the listener
 * before start() and expects the router's callback to be there until stop(); the other creates
 * none and expects two log lines while requests are still answered.
 */
#include "diagnostic/heart_beat_listener.h"
#include "diagnostic/heart_beat_listener_impl.h"
#include "router_test_support.h"
#include "qorv_util/feature_flags_loader.h"

namespace qorv::router::test {
namespace {

// The feature-flag store with "endpoint_heart_beat_enabled" set for one test.
class heart_beat_test : public router_fixture {
 protected:
  void SetUp() override {
    util::feature_flags::features::create();
    util::feature_flags::features::instance()->set("endpoint_heart_beat_enabled", true);
    router_fixture::SetUp();
  }
  // Undoes SetUp in reverse, the router first. The listener is destroyed here for both tests,
  // including the one that never created it.
  void TearDown() override {
    router_fixture::TearDown();
    diagnostic::heart_beat_listener::destroy();
    util::feature_flags::features::destroy();
  }
};

TEST_F(heart_beat_test, with_the_flag_the_router_offers_its_endpoints_to_the_listener) {
  diagnostic::heart_beat_listener::create();
  auto& listener = diagnostic::heart_beat_listener::instance()->impl();
  add_endpoint("beating", [](test_endpoint&) {});
  start();
  ASSERT_TRUE(listener.callback_active());
  auto entries = listener.list_endpoints();
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    auto source = e.source.lock();
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->heart_beat(1));
    EXPECT_EQ(e.flag, 0);
  }
  // Only "beating" was added by the test; the router's own "router" endpoint is listed too, after
  // it.
  EXPECT_EQ(names, (std::vector<std::string>{"beating", "router"}));
  stop();
  EXPECT_FALSE(listener.callback_active());
  EXPECT_FALSE(listener.has_callback());
}

TEST_F(heart_beat_test, without_a_listener_start_and_stop_log_and_go_on) {
  log_capture log;
  add_endpoint("beating", [](test_endpoint& e) {
    e.register_get_handler("/alive", [](std::shared_ptr<request> r) { return r->complete(); }, nullptr);
  });
  start();
  EXPECT_TRUE(log.contains("set_heart_beat_endpoints_callback: heart beat listener is not created"));
  auto r = post_and_wait(make_message(protocol::Message::GET, "/alive"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->succeeded());
  stop();
  // Counted, not just looked for, so a repeated message fails as well.
  EXPECT_EQ(log.count("clear_heart_beat_endpoints_list_callback: heart beat listener is not created"), 1u);
}

}  // namespace
}  // namespace qorv::router::test
