// The updater proxy endpoint against the fake updater service (Python, independent) and against a
// hostile peer played from here.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common_protocol/message.pb.h"
#include "concurrent/dp_queue.h"
#include "concurrent/impl/job_queue_impl.h"
#include "ipc/IpcMessage.h"
#include "protocol/integrations.pb.h"
#include "router/endpoint_updater_proxy.h"
#include "router/message_queue_impl.h"
#include "router/router_impl.h"
#include "router/router.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/fake_updater_service.h"
#include "test_support/temp_machine_root.h"
#include "test_support/unix_socket_server.h"
#include "winapi/named_pipe.h"

namespace qorv::router {
namespace {

using namespace std::chrono_literals;
using protocol::integrations::PluginInstallerStatus;

const std::string kPipe = "quorvex_tovrin_updater";
const std::string kStatus = "/updates/plugin_installer_status";
const std::string kStatusChanged = "/updates/plugin_installer_status_changed";
const std::string kUpdatesStatus = "/updates/status";

// Every log line of the default logger, for the whole program (workers may log at any time).
class LogLines {
 public:
  static LogLines& instance() {
    static LogLines lines;
    return lines;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex_lines);
    sink_->lines.clear();
    sink_->threads.clear();
  }
  // Whether a line holding `text` was logged by the calling thread.
  bool logged_here(const std::string& text) {
    std::lock_guard lock(sink_->mutex_lines);
    for (size_t i = 0; i < sink_->lines.size(); ++i)
      if (sink_->lines[i].find(text) != std::string::npos && sink_->threads[i] == static_cast<size_t>(::gettid()))
        return true;
    return false;
  }
  std::vector<std::string> holding(const std::string& text) {
    std::lock_guard lock(sink_->mutex_lines);
    std::vector<std::string> found;
    for (const auto& l : sink_->lines)
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = qorv::test::hung_bound()) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(sink_->mutex_lines);
        for (auto& l : sink_->lines)
          if (l.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  struct sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex mutex_lines;
    std::vector<std::string> lines;
    std::vector<size_t> threads;  // each line's thread (the system's id)
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mutex_lines);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
      threads.push_back(msg.thread_id);
    }
    void flush_() override {}
  };
  LogLines() : sink_(std::make_shared<sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  std::shared_ptr<sink> sink_;
};

// The template: the routes of the updater service that this process forwards.
class updates_template : public endpoint_base {
 public:
  updates_template()
      : endpoint_base("updates", std::make_shared<message_queue_impl>(std::weak_ptr<router_impl>(), "template")) {}
  void register_routes() override {
    auto never = [](std::shared_ptr<request> r) { return r->complete_with_error(-5, "template handler ran"); };
    register_set_handler(kStatus, never, std::make_shared<PluginInstallerStatus>());
    register_broadcast(kStatusChanged, std::make_shared<PluginInstallerStatus>());
    // The updates endpoint listens to its own broadcasts too: the proxy must not send those back.
    register_subscription(kStatusChanged, never);
    register_broadcast(kUpdatesStatus, nullptr);
    register_get_handler("/updates/info", never, nullptr);
  }
};

// A template whose routes a test sets.
class scripted_template : public endpoint_base {
 public:
  explicit scripted_template(std::function<void(endpoint_base&)> declare)
      : endpoint_base("scripted", std::make_shared<message_queue_impl>(std::weak_ptr<router_impl>(), "template")),
        declare_(std::move(declare)) {}
  void register_routes() override {
    if (declare_) declare_(*this);
  }

 private:
  std::function<void(endpoint_base&)> declare_;
};

// A local endpoint that records the broadcasts it is subscribed to.
class subscriber : public endpoint_base {
 public:
  subscriber() : endpoint_base("status_listener") {}
  void register_routes() override {
    register_subscription(kStatusChanged, [this](std::shared_ptr<request> r) {
      ++handed;
      std::shared_future<void> wait_for;
      {
        std::lock_guard lock(mutex);
        wait_for = gate;
        PluginInstallerStatus st;
        if (!gates.empty() && r->message().payload().UnpackTo(&st)) {
          auto own = gates.find(st.integration_guid());
          if (own != gates.end()) wait_for = own->second;
        }
      }
      if (wait_for.valid()) wait_for.wait();
      {
        std::lock_guard lock(mutex);
        received.push_back(r->message());
      }
      return r->complete();
    });
  }
  // Deliveries of the broadcast of `guid` wait until the promise is kept (deliveries of several
  // broadcasts may run at once).
  void hold(const std::string& guid, std::shared_future<void> until) {
    std::lock_guard lock(mutex);
    gates[guid] = std::move(until);
  }
  // True once the handler was handed `n` deliveries (each done for its sender from then on, its
  // completion callback queued).
  bool wait_handed(size_t n) {
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (handed.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return handed.load() >= n;
  }
  // Deliveries wait until the promise is kept: a subscriber that falls behind on purpose.
  void hold(std::shared_future<void> until) {
    std::lock_guard lock(mutex);
    gate = std::move(until);
  }
  std::vector<protocol::Message> wait(size_t n, std::chrono::milliseconds timeout = qorv::test::hung_bound()) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (received.size() >= n || std::chrono::steady_clock::now() >= until) return received;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::mutex mutex;
  std::vector<protocol::Message> received;
  std::shared_future<void> gate;
  std::map<std::string, std::shared_future<void>> gates;
  std::atomic<size_t> handed{0};
};

PluginInstallerStatus status(const std::string& guid) {
  PluginInstallerStatus s;
  s.set_integration_guid(guid);
  s.set_installer_status(PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS);
  return s;
}

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::instance().clear();
    concurrent::dpInit();
    router::create("plugin_installer");
    endpoint_updater_proxy::reset_message_ids();
  }
  void TearDown() override {
    if (router::instance()) {
      if (started) router::instance()->stop();
      proxy.reset();
      router::destroy();
    }
    concurrent::dpShutdown(true);
  }
  void start(endpoint_updater_proxy::settings settings = {}, std::shared_ptr<endpoint_base> local = nullptr) {
    proxy = endpoint_updater_proxy::create(kPipe, settings);
    proxy->set_local_endpoint(local ? local : std::make_shared<updates_template>());
    register_endpoint(proxy);
    listener = std::make_shared<subscriber>();
    register_endpoint(listener);
    router::instance()->start();
    started = true;
  }
  // The proxy unregistered and never connected, so that no reconnection of its own waits on the
  // background queue, and the subscriber, with the router started.
  void start_unconnected(endpoint_updater_proxy::settings settings) {
    proxy = endpoint_updater_proxy::create(kPipe, settings);
    listener = std::make_shared<subscriber>();
    register_endpoint(listener);
    router::instance()->start();
    started = true;
  }
  static std::string socket() { return winapi::pipe_socket_path(kPipe); }
  test::FakeUpdaterService::Options service_options() {
    test::FakeUpdaterService::Options o;
    o.socket_path = socket();
    o.broadcast_on_set = {kStatusChanged};
    o.expect_subscribe = {kStatusChanged, kUpdatesStatus};
    return o;
  }
  static future_result_ptr post_status(const std::string& guid) {
    auto s = status(guid);
    return post_set_message(kStatus, &s);
  }
  bool wait_clear(std::chrono::milliseconds timeout = qorv::test::hung_bound()) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!proxy->clear_to_send_now() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return proxy->clear_to_send_now();
  }
  // Accepts the proxy's connection and declares the peer ready: the descriptor, or -1.
  int ready_peer(test::UnixSocketServer& server);
  static void expect_no_violation(const test::FakeUpdaterService& service) {
    for (auto& v : service.records("violation")) ADD_FAILURE() << "service saw: " << v.value("what", "");
  }

  test::TempMachineRoot root;
  std::shared_ptr<endpoint_updater_proxy> proxy;
  std::shared_ptr<subscriber> listener;
  bool started = false;
};

TEST_F(ProxyFixture, StatusNoteReachesTheServiceAndItsBroadcastComesBack) {
  auto options = service_options();
  options.ready_delay_ms = 300;  // the note is posted before the service says it is ready
  test::FakeUpdaterService service(options);
  start();
  auto future = post_status("guid-1");
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  auto done = future->get();
  EXPECT_EQ(done->result_code(), protocol::Result::SUCCESS) << done->result_what();
  PluginInstallerStatus echoed;
  EXPECT_TRUE(done->unpack_payload(echoed));
  EXPECT_EQ(echoed.integration_guid(), "guid-1");

  auto broadcasts = listener->wait(1);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].origin(), "fake_updater_service");
  EXPECT_EQ(broadcasts[0].path(), kStatusChanged);

  auto messages = service.records("message");
  std::vector<std::string> subscribed;
  nlohmann::json first_forward;
  for (auto& m : messages) {
    if (m["verb"] == "SUBSCRIBE") subscribed.push_back(m["path"]);
    else if (first_forward.is_null()) first_forward = m;
  }
  EXPECT_EQ(subscribed, (std::vector<std::string>{kStatusChanged, kUpdatesStatus}));
  ASSERT_FALSE(first_forward.is_null());
  EXPECT_EQ(first_forward["verb"], "SET");
  EXPECT_EQ(first_forward["path"], kStatus);
  EXPECT_EQ(first_forward["msg_id"], "1");
  EXPECT_EQ(first_forward["before_ready"], false);
  EXPECT_EQ(first_forward["ipc_type"], "protobuf");
  EXPECT_EQ(first_forward["payload_type"], "qorv.protocol.integrations.PluginInstallerStatus");
  EXPECT_EQ(first_forward["payload"]["integrationGuid"], "guid-1");
  expect_no_violation(service);
  // The re-sent broadcast passes the proxy's own subscription by. The proxy's queue keeps order,
  // so an echo would have reached the service before the reply to this second note.
  auto second = post_status("guid-2");
  ASSERT_TRUE(second->wait_for(qorv::test::hung_ms()));
  for (auto& m : service.records("message")) EXPECT_NE(m["verb"], "BROADCAST");
}

TEST_F(ProxyFixture, ReplyResultReachesTheSenderAndStopEndsTheConnectionForGood) {
  auto options = service_options();
  options.reply_code = -12;
  options.reply_what = "no such plug-in";
  test::FakeUpdaterService service(options);
  start();
  auto future = post_status("x");
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(future->get()->result_code(), -12);
  EXPECT_EQ(future->get()->result_what(), "no such plug-in");
  router::instance()->stop();
  started = false;
  ASSERT_TRUE(service.wait_for_event("disconnect"));
  std::this_thread::sleep_for(800ms);  // must expire: longer than the reconnect delay
  EXPECT_EQ(service.records("connect").size(), 1u);
}

// Requests held and released by many short timers at once: every one is answered, and no timer
// is destroyed under the lock its own callback is waiting for.
TEST_F(ProxyFixture, ManyShortHoldBacksAllCompleteUnreachable) {
  endpoint_updater_proxy::settings s;
  s.hold_back = 2ms;
  start(s);
  std::vector<future_result_ptr> futures;
  for (int i = 0; i < 300; ++i) {
    futures.push_back(post_status("n" + std::to_string(i)));
    if (i % 50 == 0) std::this_thread::sleep_for(3ms);
  }
  for (auto& f : futures) {
    ASSERT_TRUE(f->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(f->get()->result_code(), protocol::Result::UNREACHABLE);
  }
}

TEST_F(ProxyFixture, NoServiceHeldRequestCompletesUnreachableAfterTheHoldBack) {
  endpoint_updater_proxy::settings s;
  s.hold_back = 400ms;
  start(s);
  const auto posted = std::chrono::steady_clock::now();
  auto future = post_status("lonely");
  EXPECT_FALSE(future->wait_for(200));  // must expire: no service answers yet
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  EXPECT_GE(std::chrono::steady_clock::now() - posted, 380ms);
  auto done = future->get();
  EXPECT_EQ(done->result_code(), protocol::Result::UNREACHABLE);
  EXPECT_EQ(done->result_what(), "");
  EXPECT_TRUE(LogLines::instance().wait_for("UNREACHABLE: "));
  EXPECT_EQ(proxy->held_count(), 0u);
}

TEST_F(ProxyFixture, ServiceAppearingWithinTheHoldBackGetsHeldRequestsInOrder) {
  endpoint_updater_proxy::settings s;
  s.hold_back = 20s;
  start(s);
  std::vector<future_result_ptr> futures;
  for (const char* guid : {"a", "b", "c"}) futures.push_back(post_status(guid));
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (proxy->held_count() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(proxy->held_count(), 3u);
  test::FakeUpdaterService service(service_options());
  for (auto& f : futures) {
    ASSERT_TRUE(f->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(f->get()->result_code(), protocol::Result::SUCCESS);
  }
  std::vector<std::pair<std::string, std::string>> forwarded;
  for (auto& m : service.records("message"))
    if (m["verb"] == "SET") forwarded.emplace_back(m["msg_id"], m["payload"]["integrationGuid"]);
  EXPECT_EQ(forwarded, (std::vector<std::pair<std::string, std::string>>{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
  expect_no_violation(service);
}

TEST_F(ProxyFixture, ServiceKilledMidStreamProxyReconnectsAndLaterRequestsGoThrough) {
  auto service = std::make_unique<test::FakeUpdaterService>(service_options());
  start();
  auto first = post_status("before");
  ASSERT_TRUE(first->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(first->get()->result_code(), protocol::Result::SUCCESS);
  service->kill();
  ASSERT_TRUE(LogLines::instance().wait_for("has been closed"));
  auto during = post_status("during");
  auto options = service_options();
  options.any_first_id = true;  // this service instance sees the proxy's second message first
  service = std::make_unique<test::FakeUpdaterService>(options);
  ASSERT_TRUE(during->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(during->get()->result_code(), protocol::Result::SUCCESS);
  auto after = post_status("after");
  ASSERT_TRUE(after->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(after->get()->result_code(), protocol::Result::SUCCESS);
  // Both reach the new service in order, under ids never used before. A forward of "during" that
  // failed on the closing connection keeps its id, so the ids may start past 2.
  std::vector<std::string> guids;
  std::vector<int> ids;
  for (auto& m : service->records("message"))
    if (m["verb"] == "SET") {
      guids.push_back(m["payload"]["integrationGuid"]);
      ids.push_back(std::stoi(std::string(m["msg_id"])));
    }
  EXPECT_EQ(guids, (std::vector<std::string>{"during", "after"}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_GT(ids[0], 1);
  EXPECT_GT(ids[1], ids[0]);
  expect_no_violation(*service);
}

TEST_F(ProxyFixture, RefusedConnectionsAreRetriedUntilOneHolds) {
  auto options = service_options();
  options.refuse = 2;
  test::FakeUpdaterService service(options);
  start();
  auto future = post_status("patient");
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(future->get()->result_code(), protocol::Result::SUCCESS);
  EXPECT_EQ(service.records("refused").size(), 2u);
  expect_no_violation(service);
}

// The service finds its socket from the machine root and the pipe name as this process does.
TEST(FakeUpdaterService, PipeNameGivesTheSameSocketAsTheStandIn) {
  test::TempMachineRoot root;
  for (const std::string& name : {std::string("Quorvex_Tovrin_Updater"), std::string(150, 'p')}) {
    test::FakeUpdaterService::Options options;
    options.pipe_name = name;
    test::FakeUpdaterService service(options);
    auto listening = service.records("listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0]["socket"], winapi::pipe_socket_path(name));
  }
}

TEST_F(ProxyFixture, HeldTableIsBounded) {
  endpoint_updater_proxy::settings s;
  s.hold_back = 20s;
  s.max_held = 2;
  start(s);
  auto a = post_status("a");
  auto b = post_status("b");
  auto c = post_status("c");
  ASSERT_TRUE(c->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(c->get()->result_code(), protocol::Result::UNREACHABLE);
  EXPECT_FALSE(a->is_ready());
  EXPECT_FALSE(b->is_ready());
  EXPECT_EQ(proxy->held_count(), 2u);
}

// The proxy goes away while its timer keeps completing held requests whose deadlines follow each
// other closely: nothing of it may run after it is gone.
TEST_F(ProxyFixture, DestroyedWhileHeldRequestsExpire) {
  protocol::Message set;
  set.set_verb(protocol::Message::SET);
  set.set_path(kStatus);
  for (int round = 0; round < 60; ++round) {
    endpoint_updater_proxy::settings s;
    s.hold_back = std::chrono::microseconds(300 + 100 * (round % 10));
    s.reconnect_delay_ms = 1;
    auto doomed = endpoint_updater_proxy::create(kPipe, s);
    protocol::Message start_message;
    start_message.set_path("start:endpoint_proxy");
    doomed->on_start(make_request(nullptr, start_message, nullptr));  // no service: reconnects over and over
    std::vector<request_ptr> requests;
    for (int i = 0; i < 30; ++i) {
      requests.push_back(make_request(nullptr, set, nullptr));
      doomed->proxying_handler(requests.back());
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    doomed.reset();
  }
}

// --- A hostile updater service, played from here on the pipe's socket. ---


std::string frame_of(const protocol::Message& m) {
  auto body = ipc::SerializeMessage(ipc::IpcMessage("protobuf", m.SerializeAsString()));
  return test::frame(std::string(body.begin(), body.end()));
}

protocol::Message ready_message() {
  protocol::Message m;
  m.set_verb(protocol::Message::OPTIONS);
  m.set_path("/");
  m.set_origin("hostile");
  return m;
}

int ProxyFixture::ready_peer(test::UnixSocketServer& server) {
  const int fd = server.accept(qorv::test::hung_ms());
  if (fd < 0) return -1;
  if (!test::write_all(fd, frame_of(ready_message())) || !wait_clear()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads frames until a forwarded request (one with a msg_id) arrives; returns it.
bool read_forwarded(int fd, protocol::Message& out) {
  for (int i = 0; i < 10; ++i) {
    std::string frame;
    if (!test::read_frame(fd, frame, qorv::test::hung_ms())) return false;
    ipc::MessageBuffer buffer;
    buffer.append(std::vector<uint8_t>(frame.begin(), frame.end()));
    if (buffer.messages().empty()) return false;
    if (!out.ParseFromString(buffer.messages().front()->payload)) return false;
    if (!out.msg_id().empty()) return true;
  }
  return false;
}

// Reads the next forwarded request and answers it with SUCCESS, as the service would.
bool answer_forwarded(int fd) {
  protocol::Message forwarded;
  if (!read_forwarded(fd, forwarded)) return false;
  protocol::Message reply = forwarded;
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  return test::write_all(fd, frame_of(reply));
}

// The proxy serves what the template declared, the first declaration of a route winning, and the
// template itself serves nothing.
TEST_F(ProxyFixture, TemplateRoutesAreServedByTheProxy) {
  start({}, std::make_shared<scripted_template>([](endpoint_base& e) {
    auto never = [](std::shared_ptr<request> r) { return r->complete(); };
    e.register_set_handler("/x/dup", never, std::make_shared<PluginInstallerStatus>());
    e.register_set_handler("/x/dup", never, std::make_shared<protocol::Routes>());
    e.register_get_handler("/x/get", never, nullptr);
    e.register_broadcast("/x/news", nullptr);
  }));
  protocol::Message get;
  get.set_verb(protocol::Message::GET);
  get.set_path("/routes");
  auto future = post_message(get, nullptr);
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  protocol::Routes routes;
  ASSERT_TRUE(future->get()->unpack_payload(routes));
  std::map<std::string, protocol::Routes_Route> by_key;
  for (const auto& r : routes.route()) by_key[protocol::Message::Verb_Name(r.verb()) + " " + r.path()] = r;
  ASSERT_TRUE(by_key.count("SET /x/dup"));
  EXPECT_EQ(by_key["SET /x/dup"].payload(), "qorv.protocol.integrations.PluginInstallerStatus");
  EXPECT_EQ(by_key["SET /x/dup"].endpoint(), "endpoint_proxy");
  ASSERT_TRUE(by_key.count("GET /x/get"));
  EXPECT_EQ(by_key["GET /x/get"].endpoint(), "endpoint_proxy");
  for (const auto& r : routes.route()) EXPECT_NE(r.endpoint(), "scripted") << r.path();
}

TEST_F(ProxyFixture, EmptyTemplateSubscribesToNothing) {
  test::UnixSocketServer server(socket());
  start({}, std::make_shared<scripted_template>(nullptr));
  int fd = server.accept(qorv::test::hung_ms());
  ASSERT_GE(fd, 0);
  std::string frame;
  EXPECT_FALSE(test::read_frame(fd, frame, 300)) << "nothing is sent before the ready message";  // must expire
  ASSERT_TRUE(test::write_all(fd, frame_of(ready_message())));
  ASSERT_TRUE(wait_clear());
  EXPECT_FALSE(test::read_frame(fd, frame, 200));  // must expire: nothing more to send
  ::close(fd);
}

TEST_F(ProxyFixture, PendingTableIsBoundedOldestGivenUp) {
  test::UnixSocketServer server(socket());
  endpoint_updater_proxy::settings s;
  s.max_pending = 2;
  start(s);
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  std::vector<future_result_ptr> futures;
  for (const char* guid : {"a", "b", "c"}) {
    futures.push_back(post_status(guid));
    protocol::Message forwarded;
    ASSERT_TRUE(read_forwarded(fd, forwarded));  // never answered
  }
  ASSERT_TRUE(futures[0]->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(futures[0]->get()->result_code(), protocol::Result::UNREACHABLE);
  EXPECT_FALSE(futures[1]->is_ready());
  EXPECT_FALSE(futures[2]->is_ready());
  EXPECT_EQ(proxy->pending_count(), 2u);
  ::close(fd);
}

// "x", each control character (0x00 to 0x1F and DEL), then "y".
std::string control_id() {
  std::string id = "x";
  for (int byte = 0; byte <= 0x7F; byte = byte == 0x1F ? 0x7F : byte + 1) id += static_cast<char>(byte);
  return id + "y";
}

// The log's text of control_id(): each control character as \xNN.
const std::string& control_id_logged() {
  static const std::string logged = [] {
    std::string text = "malformed id 'x";
    char hex[8];
    for (int byte = 0; byte <= 0x7F; byte = byte == 0x1F ? 0x7F : byte + 1) {
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += hex;
    }
    return text + "y'";
  }();
  return logged;
}

TEST_F(ProxyFixture, HostilePeerInputClosesOnlyThatConnection) {
  struct Case {
    const char* what;
    const char* log;
    std::function<void(int fd)> attack;
  } cases[] = {
      {"oversized length", "exceeds maximum buffer size",
       [](int fd) { test::write_all(fd, std::string("\xF0\xFF\xFF\x7F", 4)); }},
      {"truncated frame", "Truncated frame on connection",
       [](int fd) {
         test::write_all(fd, std::string("\x64\x00\x00\x00", 4) + "ten bytes!");
         ::shutdown(fd, SHUT_WR);
       }},
      {"garbage bytes", "Malformed data from the updater service",
       [](int fd) { test::write_all(fd, test::frame("\x13\x37 garbage \xFF\xFE bytes")); }},
      {"non-numeric message id", "malformed id 'abc'",
       [](int fd) {
         protocol::Message reply;
         reply.set_msg_id("abc");
         reply.set_verb(protocol::Message::SET);
         reply.set_path(kStatus);
         reply.mutable_result()->set_code(protocol::Result::SUCCESS);
         test::write_all(fd, frame_of(reply));
       }},
      // Every control character of the id logged by its byte value, never as itself.
      {"message id of every control character", control_id_logged().c_str(),
       [](int fd) {
         protocol::Message reply;
         reply.set_msg_id(control_id());
         reply.set_verb(protocol::Message::SET);
         reply.set_path(kStatus);
         test::write_all(fd, frame_of(reply));
       }},
      {"out-of-range message id", "malformed id '18446744073709551616'",
       [](int fd) {
         protocol::Message reply;
         reply.set_msg_id("18446744073709551616");
         reply.set_verb(protocol::Message::SET);
         reply.set_path(kStatus);
         test::write_all(fd, frame_of(reply));
       }},
  };
  test::UnixSocketServer server(socket());
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines::instance().clear();
    int fd = server.accept(qorv::test::hung_ms());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::write_all(fd, frame_of(ready_message())));
    ASSERT_TRUE(wait_clear());
    c.attack(fd);
    EXPECT_TRUE(test::wait_closed(fd, qorv::test::hung_ms())) << "the proxy kept the connection";
    EXPECT_TRUE(LogLines::instance().wait_for(c.log)) << c.log;
    ::close(fd);
  }
  // The process is fine and the next connection works end to end.
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  auto future = post_status("after the attacks");
  protocol::Message forwarded;
  ASSERT_TRUE(read_forwarded(fd, forwarded));
  EXPECT_EQ(forwarded.path(), kStatus);
  // A reply to an id nobody waits for is only logged; the real reply completes the request.
  protocol::Message stray = forwarded;
  stray.set_msg_id("999");
  ASSERT_TRUE(test::write_all(fd, frame_of(stray)));
  EXPECT_TRUE(LogLines::instance().wait_for("Received message with id 999, but there's no request pending for it!"));
  protocol::Message reply = forwarded;
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  ASSERT_TRUE(test::write_all(fd, frame_of(reply)));
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(future->get()->result_code(), protocol::Result::SUCCESS);
  ::close(fd);
}

// A peer's payload that names a known type but does not parse as it (a packed field announcing
// more bytes than it holds) is logged as a placeholder; the proxy goes on serving.
TEST_F(ProxyFixture, PayloadThatDoesNotParseIsLoggedAsAPlaceholder) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  protocol::Message bad;
  bad.set_verb(protocol::Message::SET);
  bad.set_path("/x");
  bad.mutable_payload()->set_type_url("type.googleapis.com/qorv.protocol.RegistrationTokens");
  bad.mutable_payload()->set_value(std::string("\x0a\x05\x01", 3));
  ASSERT_TRUE(test::write_all(fd, frame_of(bad)));
  EXPECT_TRUE(LogLines::instance().wait_for(
      "<unreadable payload of type type.googleapis.com/qorv.protocol.RegistrationTokens, 3 bytes>", 10s));

  // The same payload as the reply to a request completes it, and the next request goes through.
  auto future = post_status("first");
  protocol::Message forwarded;
  ASSERT_TRUE(read_forwarded(fd, forwarded));
  protocol::Message reply = bad;
  reply.set_msg_id(forwarded.msg_id());
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  ASSERT_TRUE(test::write_all(fd, frame_of(reply)));
  ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(future->get()->result_code(), protocol::Result::SUCCESS);
  auto next = post_status("second");
  ASSERT_TRUE(read_forwarded(fd, forwarded));
  reply = forwarded;
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  ASSERT_TRUE(test::write_all(fd, frame_of(reply)));
  ASSERT_TRUE(next->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(next->get()->result_code(), protocol::Result::SUCCESS);
  ::close(fd);
}

// A reply's id is read as a decimal number after any leading blanks, up to the first character
// that is not a digit; such replies complete their requests like plain ones.
TEST_F(ProxyFixture, ReplyIdWithLeadingBlanksOrTrailingTextCompletesItsRequest) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  for (const char* form : {" \t%s", "%s;retry", "%s"}) {
    SCOPED_TRACE(form);
    auto future = post_status(form);
    protocol::Message forwarded;
    ASSERT_TRUE(read_forwarded(fd, forwarded));
    protocol::Message reply = forwarded;
    char id[64];
    std::snprintf(id, sizeof id, form, forwarded.msg_id().c_str());
    reply.set_msg_id(id);
    reply.mutable_result()->set_code(protocol::Result::SUCCESS);
    ASSERT_TRUE(test::write_all(fd, frame_of(reply)));
    ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(future->get()->result_code(), protocol::Result::SUCCESS);
  }
  EXPECT_EQ(proxy->pending_count(), 0u);
  ::close(fd);
}

// A connection lost in the middle of a message leaves nothing behind: the next connection's first
// message is read from its own first byte.
TEST_F(ProxyFixture, PartOfAMessageFromALostConnectionDoesNotPrefixTheNext) {
  test::UnixSocketServer server(socket());
  endpoint_updater_proxy::settings s;
  s.reconnect_delay_ms = 20;
  start(s);
  int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  // A whole frame that holds only the start of a message: its type, and a payload length of 64.
  const std::string start_of_message = std::string("\0\0\0\x08", 4) + "protobuf" + std::string("\0\0\0\x40", 4);
  ASSERT_TRUE(test::write_all(fd, test::frame(start_of_message)));
  ::close(fd);
  fd = server.accept(qorv::test::hung_ms());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::write_all(fd, frame_of(ready_message())));
  EXPECT_TRUE(wait_clear()) << "the ready message of the new connection was not read";
  ::close(fd);
}

// The proxy goes away while connected, with its requests in flight and the service writing to it.
TEST_F(ProxyFixture, DestroyedWhileConnectedAndReceiving) {
  test::UnixSocketServer server(socket());
  protocol::Message set;
  set.set_verb(protocol::Message::SET);
  set.set_path(kStatus);
  protocol::Message stray;
  stray.set_verb(protocol::Message::SET);
  stray.set_path(kStatus);
  stray.set_msg_id("4242424242");
  const std::string stray_frame = frame_of(stray);
  protocol::Message start_message;
  start_message.set_path("start:endpoint_proxy");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto doomed = endpoint_updater_proxy::create(kPipe, {});
    doomed->set_local_endpoint(std::make_shared<updates_template>());
    doomed->on_start(make_request(nullptr, start_message, nullptr));
    int fd = server.accept(qorv::test::hung_ms());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::write_all(fd, frame_of(ready_message())));
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (!doomed->clear_to_send_now() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(doomed->clear_to_send_now());
    std::atomic<bool> writing{true};
    std::thread service([&] {
      while (writing.load() && test::write_all(fd, stray_frame)) {
      }
    });
    std::vector<request_ptr> requests;
    for (int i = 0; i < 20; ++i) {
      requests.push_back(make_request(nullptr, set, nullptr));
      doomed->proxying_handler(requests.back());
    }
    doomed.reset();
    writing.store(false);
    ::shutdown(fd, SHUT_RDWR);
    service.join();
    ::close(fd);
  }
}

// Replies that cannot complete anything are logged and dropped; the connection stays and the next
// request goes through it.
TEST_F(ProxyFixture, DroppedRepliesLeaveTheConnectionWorking) {
  struct Case {
    const char* what;
    const char* log;
    std::string frame;
  };
  protocol::Message no_id;
  no_id.set_verb(protocol::Message::SET);
  no_id.set_path(kStatus);
  protocol::Message unknown_id = no_id;
  unknown_id.set_msg_id("7");
  const std::string not_a_message = "\xff\xff\xff";
  auto body = ipc::SerializeMessage(ipc::IpcMessage("protobuf", not_a_message));
  const Case cases[] = {
      {"payload that is no Message", "Failed to deserialize '\\xff\\xff\\xff'!", test::frame(std::string(body.begin(), body.end()))},
      {"reply without msg_id", "The message has no msg_id field!", frame_of(no_id)},
      {"reply to an id nobody waits for", "Received message with id 7, but there's no request pending for it!",
       frame_of(unknown_id)},
  };
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  const std::string connection = proxy->current_connection_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines::instance().clear();
    ASSERT_TRUE(test::write_all(fd, c.frame));
    EXPECT_TRUE(LogLines::instance().wait_for(c.log)) << c.log;
    auto future = post_status(c.what);
    ASSERT_TRUE(answer_forwarded(fd));
    ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(future->get()->result_code(), protocol::Result::SUCCESS);
  }
  EXPECT_EQ(proxy->current_connection_id(), connection);
  ::close(fd);
}

ipc::IpcMessage ipc_of(const protocol::Message& m) { return ipc::IpcMessage("protobuf", m.SerializeAsString()); }

// A forward whose send fails (ready, but no connection to send on) holds the request back; the
// message id it took is gone, so the request goes out later under the next one.
TEST_F(ProxyFixture, FailedForwardIsHeldBackAndItsMessageIdIsNotReused) {
  auto lone = endpoint_updater_proxy::create(kPipe, {});
  lone->set_local_endpoint(std::make_shared<updates_template>());
  ASSERT_TRUE(lone->HandleResponse(ipc_of(ready_message())));
  ASSERT_TRUE(lone->clear_to_send_now());
  protocol::Message set;
  set.set_verb(protocol::Message::SET);
  set.set_path(kStatus);
  auto r = make_request(nullptr, set, nullptr);
  EXPECT_EQ(lone->proxying_handler(r), request::detached);
  EXPECT_EQ(lone->held_count(), 1u);
  EXPECT_EQ(lone->pending_count(), 0u);
  EXPECT_TRUE(LogLines::instance().wait_for("Queueing up message (proxy not connected yet): "));

  test::UnixSocketServer server(socket());
  protocol::Message start_message;
  start_message.set_path("start:endpoint_proxy");
  lone->on_start(make_request(nullptr, start_message, nullptr));
  int fd = server.accept(qorv::test::hung_ms());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::write_all(fd, frame_of(ready_message())));
  protocol::Message forwarded;
  ASSERT_TRUE(read_forwarded(fd, forwarded));
  EXPECT_EQ(forwarded.msg_id(), "2");
  EXPECT_EQ(lone->held_count(), 0u);
  ::close(fd);
}

// A stop that comes while the subscriptions of a new connection are being sent ends them.
TEST_F(ProxyFixture, StopDuringSubscriptionsEndsThem) {
  auto lone = endpoint_updater_proxy::create(kPipe, {});
  lone->set_local_endpoint(std::make_shared<updates_template>());
  protocol::Message stop_message;
  stop_message.set_path("stop:endpoint_proxy");
  lone->on_stop(make_request(nullptr, stop_message, nullptr));
  lone->OnOpen("a-connection");
  EXPECT_TRUE(LogLines::instance().wait_for("Received the stop request during external broadcasts subscription"));
  EXPECT_EQ(lone->current_connection_id(), "a-connection");
}


// --- A flooding or hostile updater service: the notes still get through, nothing is echoed. ---

size_t threads_named(const std::string& prefix) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

size_t thread_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Holds every background worker (where re-sending runs) until `released`; false when they did
// not all start.
bool hold_background_workers(const std::shared_future<void>& released) {
  auto held = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 8; ++i) {
    if (!concurrent::dpAsync([released, held](bool) {
          ++*held;
          released.wait();
        }))
      return false;
  }
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (held->load() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return held->load() == 8;
}

// Broadcasts of a foreign origin arrive by the thousand while a note is posted: the note is
// forwarded and answered, nothing comes back to the service but the note, the broadcasts wait in
// a bounded queue and subscriber deliveries use a bounded number of threads.
TEST_F(ProxyFixture, ForeignOriginBroadcastFloodIsNeitherEchoedNorInTheWayOfNotes) {
  test::UnixSocketServer server(socket());
  endpoint_updater_proxy::settings s;
  s.max_remote_broadcasts = 100;
  start(s);
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  std::string subscribe;
  ASSERT_TRUE(test::read_frame(fd, subscribe, qorv::test::hung_ms()));
  ASSERT_TRUE(test::read_frame(fd, subscribe, qorv::test::hung_ms()));

  const size_t threads_before = thread_count();
  // The subscriber and every background worker (where re-sending runs) are held while the flood
  // arrives, so the bounded queue must drop however fast the machine (or how slow a sanitizer) is.
  std::promise<void> release;
  const auto released = release.get_future().share();
  listener->hold(released);
  ASSERT_TRUE(hold_background_workers(released)) << "the background workers never all started";
  protocol::Message news;
  news.set_verb(protocol::Message::BROADCAST);
  news.set_path(kStatusChanged);
  news.set_origin("someone-else");
  size_t most_threads = 0;
  for (int round = 0; round < 25; ++round) {
    std::string flood;
    for (int i = 0; i < 200; ++i) {
      news.mutable_payload()->PackFrom(status("flood-" + std::to_string(round * 200 + i)));
      flood += frame_of(news);
    }
    ASSERT_TRUE(test::write_all(fd, flood));
    most_threads = std::max(most_threads, thread_count());
  }
  auto note = post_status("through the flood");
  protocol::Message forwarded;
  ASSERT_TRUE(read_forwarded(fd, forwarded));
  EXPECT_EQ(forwarded.verb(), protocol::Message::SET);
  EXPECT_EQ(forwarded.path(), kStatus);
  protocol::Message reply = forwarded;
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  ASSERT_TRUE(test::write_all(fd, frame_of(reply)));
  ASSERT_TRUE(note->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(note->get()->result_code(), protocol::Result::SUCCESS);

  // Nothing else reaches the service: a second note is the very next thing it reads.
  auto second = post_status("second");
  ASSERT_TRUE(read_forwarded(fd, forwarded));
  EXPECT_EQ(forwarded.path(), kStatus);
  std::string extra;
  EXPECT_FALSE(test::read_frame(fd, extra, 300)) << "the proxy sent something back";  // must expire

  release.set_value();
  const uint64_t dropped = proxy->dropped_broadcast_count();
  EXPECT_GT(dropped, 0u);
  const auto received = listener->wait(5000 - dropped, qorv::test::hung_bound());
  EXPECT_LE(received.size() + dropped, 5000u);
  // The oldest were dropped: what arrives is in the order sent and ends with the newest.
  std::vector<int> order;
  for (const auto& m : received) {
    PluginInstallerStatus s;
    ASSERT_TRUE(m.payload().UnpackTo(&s));
    order.push_back(std::stoi(s.integration_guid().substr(6)));
  }
  ASSERT_FALSE(order.empty());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.back(), 4999);
  EXPECT_LE(most_threads, threads_before + 8) << "threads grew with the flood";
  EXPECT_TRUE(LogLines::instance().wait_for("dropped so far"));
  ::close(fd);
}

struct broadcast_bound_case {
  const char* name;
  size_t max_count;
  // The queue's bytes, in broadcasts of the size sent, and bytes more or less.
  size_t max_in_broadcasts;
  long max_bytes_more;
  std::vector<int> resent;  // of broadcasts 0, 1 and 2, sent while nothing is re-sent
};

void PrintTo(const broadcast_bound_case& c, std::ostream* os) { *os << c.name; }

class ProxyBroadcastBound : public ProxyFixture, public ::testing::WithParamInterface<broadcast_bound_case> {};

// While nothing can be re-sent, broadcasts wait in a queue bounded in count and in bytes: at
// either bound the oldest make room for the newest, and one larger than the whole queue is
// dropped itself; a short broadcast sent once they arrived comes last, so nothing else was kept.
TEST_P(ProxyBroadcastBound, TheOldestMakeRoomAtEitherBound) {
  const auto& c = GetParam();
  protocol::Message news;
  news.set_verb(protocol::Message::BROADCAST);
  news.set_path(kStatusChanged);
  news.set_origin("someone-else");
  const auto bytes_of = [&](const std::string& guid) {
    news.mutable_payload()->PackFrom(status(guid));
    return news.SerializeAsString();
  };
  const size_t size = bytes_of("b-0").size();
  endpoint_updater_proxy::settings s;
  s.max_remote_broadcasts = c.max_count;
  s.max_remote_broadcast_bytes = c.max_in_broadcasts * size + c.max_bytes_more;
  start(s);
  std::promise<void> release;
  ASSERT_TRUE(hold_background_workers(release.get_future().share()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(proxy->HandleResponse(bytes_of("b-" + std::to_string(i))));
  EXPECT_EQ(proxy->dropped_broadcast_count(), 3 - c.resent.size());
  release.set_value();
  // Sent while those still waited, the last would make room at a full queue like any other.
  ASSERT_EQ(listener->wait(c.resent.size()).size(), c.resent.size());
  const std::string end = bytes_of("e");
  ASSERT_LT(end.size(), size);
  ASSERT_TRUE(proxy->HandleResponse(end));
  const auto received = listener->wait(c.resent.size() + 1);
  EXPECT_EQ(proxy->dropped_broadcast_count(), 3 - c.resent.size());
  std::vector<std::string> guids;
  for (const auto& m : received) {
    PluginInstallerStatus st;
    ASSERT_TRUE(m.payload().UnpackTo(&st));
    guids.push_back(st.integration_guid());
  }
  std::vector<std::string> expected;
  for (int i : c.resent) expected.push_back("b-" + std::to_string(i));
  expected.push_back("e");
  EXPECT_EQ(guids, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ProxyBroadcastBound,
    ::testing::Values(broadcast_bound_case{"CountOfTwo", 2, 100, 0, {1, 2}},
                      broadcast_bound_case{"BytesOfAllThree", 100, 3, 0, {0, 1, 2}},
                      broadcast_bound_case{"ByteShortOfThree", 100, 3, -1, {1, 2}},
                      broadcast_bound_case{"ByteShortOfOne", 100, 1, -1, {}},
                      broadcast_bound_case{"CountOfOneAndBytesOfOne", 1, 1, 0, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

struct delivery_bound_case {
  const char* name;
  size_t max_count;
  // The bytes in delivery, in broadcasts of the size sent, and bytes more or less.
  size_t max_in_broadcasts;
  long max_bytes_more;
  size_t waiting;  // what the subscriber's queue comes to hold
};

void PrintTo(const delivery_bound_case& c, std::ostream* os) { *os << c.name; }

class ProxyDeliveryBound : public ProxyFixture, public ::testing::WithParamInterface<delivery_bound_case> {};

// A subscriber that falls behind is not handed the flood: besides the one its handler holds, no
// more wait in its queue than the deliveries the proxy may have begun, in count or in bytes (one
// more is begun while the bytes are short of their bound); the rest wait in the proxy's bounded
// queue, the oldest dropped. Once it catches up, the newest reach it, in order.
TEST_P(ProxyDeliveryBound, ASubscriberThatFallsBehindHoldsOnlyTheBroadcastsInDelivery) {
  const auto& c = GetParam();
  protocol::Message news;
  news.set_verb(protocol::Message::BROADCAST);
  news.set_path(kStatusChanged);
  news.set_origin("someone-else");
  const auto bytes_of = [&](int i) {
    char guid[8];
    std::snprintf(guid, sizeof guid, "%04d", i);
    news.mutable_payload()->PackFrom(status(guid));
    return news.SerializeAsString();
  };
  const size_t size = bytes_of(0).size();
  endpoint_updater_proxy::settings s;
  s.max_remote_broadcasts = 50;
  s.max_broadcasts_in_delivery = c.max_count;
  s.max_broadcast_bytes_in_delivery = c.max_in_broadcasts * size + c.max_bytes_more;
  start(s);
  std::promise<void> release;
  listener->hold(release.get_future().share());
  auto queue = listener->get_message_queue();
  const auto waiting = [&] { return queue->queued_requests().size() + queue->pending_requests().size(); };
  size_t most_waiting = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(proxy->HandleResponse(bytes_of(i)));
    most_waiting = std::max(most_waiting, waiting());
  }
  // Every delivery the proxy may have begun, each waiting in the subscriber's queue.
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (waiting() < c.waiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  most_waiting = std::max(most_waiting, waiting());
  EXPECT_EQ(most_waiting, c.waiting);
  // The rest wait in the proxy's queue or were dropped.
  const uint64_t dropped = proxy->dropped_broadcast_count();
  EXPECT_GE(dropped, 2000u - 1 - c.waiting - 50);
  release.set_value();
  const auto received = listener->wait(2000 - dropped);
  ASSERT_EQ(received.size(), 2000 - dropped);
  std::vector<int> order;
  for (const auto& m : received) {
    PluginInstallerStatus st;
    ASSERT_TRUE(m.payload().UnpackTo(&st));
    order.push_back(std::stoi(st.integration_guid()));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.back(), 1999);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ProxyDeliveryBound,
    ::testing::Values(delivery_bound_case{"CountOfTwenty", 20, 1000, 0, 20},
                      delivery_bound_case{"BytesOfTwenty", 1000, 20, 0, 20},
                      delivery_bound_case{"ByteOverTwenty", 1000, 20, 1, 21},
                      delivery_bound_case{"ByteShortOfTwenty", 1000, 20, -1, 20}),
    [](const auto& info) { return std::string(info.param.name); });

protocol::Message foreign_news() {
  protocol::Message news;
  news.set_verb(protocol::Message::BROADCAST);
  news.set_path(kStatusChanged);
  news.set_origin("someone-else");
  return news;
}

std::string news_of(const std::string& guid) {
  auto news = foreign_news();
  news.mutable_payload()->PackFrom(status(guid));
  return news.SerializeAsString();
}

std::vector<std::string> guids_of(const std::vector<protocol::Message>& received) {
  std::vector<std::string> guids;
  for (const auto& m : received) {
    PluginInstallerStatus st;
    guids.push_back(m.payload().UnpackTo(&st) ? st.integration_guid() : "<unreadable>");
  }
  return guids;
}

// A re-sending job that waits for room posts no other: a delivery that is done and leaves too
// little room posts nothing, the one that makes room resumes it. A delivery is done once the
// subscriber's handler takes it; those behind a held handler stay in delivery.
TEST_F(ProxyFixture, AStalledReSendingResumesOnlyWhenADeliveryMakesRoom) {
  const std::vector<std::string> guids = {"s", "a longer one", "a longer one still", "t"};
  std::vector<std::string> news;
  for (const auto& guid : guids) news.push_back(news_of(guid));
  ASSERT_LE(news[0].size(), news[1].size());
  ASSERT_GT(news[2].size(), news[1].size());
  endpoint_updater_proxy::settings s;
  // Room after the second alone, not after the third alone.
  s.max_broadcast_bytes_in_delivery = news[1].size() + 1;
  start_unconnected(s);
  std::promise<void> first_held, second_held, workers_released;
  listener->hold(guids[0], first_held.get_future().share());
  listener->hold(guids[1], second_held.get_future().share());
  for (const auto& one : news) ASSERT_TRUE(proxy->HandleResponse(one));
  auto background = concurrent::dpBackgroundQueue();
  ASSERT_TRUE(background);
  // The first is done, the second and third are in delivery and the fourth waits for room.
  ASSERT_TRUE(listener->wait_handed(1));
  router_callback_queue()->wait();
  background->wait();
  ASSERT_TRUE(hold_background_workers(workers_released.get_future().share()));
  const auto waiting_jobs = [&] { return background->jobQueue().executor().pendingJobs(); };
  ASSERT_EQ(waiting_jobs(), 0u);
  first_held.set_value();
  ASSERT_TRUE(listener->wait_handed(2));
  router_callback_queue()->wait();
  EXPECT_EQ(waiting_jobs(), 0u) << "re-sending posted while the third still fills the room";
  second_held.set_value();
  workers_released.set_value();
  EXPECT_EQ(guids_of(listener->wait(4)), guids);
}

enum class resend_loss { no_background_queue, proxy_stopped };

struct lost_resend_case {
  const char* name;
  resend_loss loss;
};

void PrintTo(const lost_resend_case& c, std::ostream* os) { *os << c.name; }

class ProxyLostResend : public ProxyFixture, public ::testing::WithParamInterface<lost_resend_case> {};

// Broadcasts whose re-sending cannot run (no background queue to post it to, or the proxy stopped
// before it ran) go with it: none is sent later, nor takes the room of a later one.
TEST_P(ProxyLostResend, TheWaitingBroadcastsGoWithTheirJob) {
  const auto loss = GetParam().loss;
  endpoint_updater_proxy::settings s;
  s.max_remote_broadcasts = 2;
  start_unconnected(s);
  std::promise<void> release;
  if (loss == resend_loss::proxy_stopped) {
    ASSERT_TRUE(hold_background_workers(release.get_future().share()));
  } else {
    concurrent::dpShutdown(true);
  }
  for (const char* guid : {"b-0", "b-1"}) ASSERT_TRUE(proxy->HandleResponse(news_of(guid)));
  if (loss == resend_loss::proxy_stopped) {
    protocol::Message stop_message;
    stop_message.set_path("stop:endpoint_proxy");
    proxy->on_stop(make_request(nullptr, stop_message, nullptr));
    release.set_value();
    concurrent::dpBackgroundQueue()->wait();
  } else {
    concurrent::dpInit();
  }
  ASSERT_TRUE(proxy->HandleResponse(news_of("e")));
  EXPECT_EQ(proxy->dropped_broadcast_count(), 0u);
  // A stopped proxy re-sends nothing more; otherwise the last one comes alone.
  if (loss != resend_loss::proxy_stopped) {
    EXPECT_EQ(guids_of(listener->wait(1)), std::vector<std::string>{"e"});
  }
}

INSTANTIATE_TEST_SUITE_P(Lost, ProxyLostResend,
                         ::testing::Values(lost_resend_case{"NoBackgroundQueue", resend_loss::no_background_queue},
                                           lost_resend_case{"ProxyStopped", resend_loss::proxy_stopped}),
                         [](const auto& info) { return std::string(info.param.name); });

// A re-sending job that runs while the proxy is being destroyed (no owner left, the destructor
// waiting for the job) ends quietly, and the destruction with it.
TEST_F(ProxyFixture, ReSendingThatRunsDuringDestructionEnds) {
  auto lone = endpoint_updater_proxy::create(kPipe, {});
  std::promise<void> release;
  ASSERT_TRUE(hold_background_workers(release.get_future().share()));
  protocol::Message news;
  news.set_verb(protocol::Message::BROADCAST);
  news.set_path(kStatusChanged);
  news.set_origin("someone-else");
  ASSERT_TRUE(lone->HandleResponse(news.SerializeAsString()));
  std::promise<void> done;
  auto destroyed = done.get_future();
  std::thread destroy([owner = std::move(lone), done = std::move(done)]() mutable {
    owner.reset();
    done.set_value();
  });
  EXPECT_TRUE(LogLines::instance().wait_for("Destroying endpoint updater proxy"));
  release.set_value();
  if (destroyed.wait_for(qorv::test::hung_bound()) != std::future_status::ready) {
    destroy.detach();
    FAIL() << "the destructor still waits for the re-sending job";
  }
  destroy.join();
}

// Nothing is queued when no broadcast may wait.
TEST_F(ProxyFixture, NoBroadcastWaitsWhenTheQueueHoldsNone) {
  endpoint_updater_proxy::settings s;
  s.max_remote_broadcasts = 0;
  start(s);
  protocol::Message news;
  news.set_verb(protocol::Message::BROADCAST);
  news.set_path(kStatusChanged);
  news.set_origin("someone-else");
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(proxy->HandleResponse(news.SerializeAsString()));
  EXPECT_EQ(proxy->dropped_broadcast_count(), 1001u);
  // Logged at the first drop and at every thousandth after it, not at each.
  const auto logged = LogLines::instance().holding("dropped so far");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("; 1 dropped so far"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("; 1001 dropped so far"), std::string::npos) << logged[1];
}

// Requests forwarded on a connection that then closes can never be answered: each completes
// with UNREACHABLE at once instead of waiting for ever.
TEST_F(ProxyFixture, ConnectionClosedWithRequestsInFlightCompletesThem) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  std::vector<future_result_ptr> futures;
  for (const char* guid : {"a", "b", "c"}) {
    futures.push_back(post_status(guid));
    protocol::Message forwarded;
    ASSERT_TRUE(read_forwarded(fd, forwarded));
  }
  ::close(fd);
  for (auto& f : futures) {
    ASSERT_TRUE(f->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(f->get()->result_code(), protocol::Result::UNREACHABLE);
  }
  EXPECT_EQ(proxy->pending_count(), 0u);
  EXPECT_TRUE(LogLines::instance().wait_for("closed before the reply to"));
}

// A type field announced larger than any type, dripped a frame per byte: the connection is
// dropped as soon as the length is read, and the held notes keep their hold-back.
TEST_F(ProxyFixture, DrippedOversizedTypeFieldClosesTheConnection) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  for (char byte : std::string("\x00\x10\x00\x00", 4)) {
    if (!test::write_all(fd, test::frame(std::string(1, byte)))) break;
  }
  EXPECT_TRUE(test::wait_closed(fd, qorv::test::hung_ms()));
  EXPECT_TRUE(LogLines::instance().wait_for("Malformed data from the updater service"));
  ::close(fd);
}

// Every held request shares one timer thread.
TEST_F(ProxyFixture, HeldRequestsShareOneTimerThread) {
  endpoint_updater_proxy::settings s;
  s.hold_back = 20s;
  start(s);
  std::vector<future_result_ptr> futures;
  for (int i = 0; i < 200; ++i) futures.push_back(post_status("held" + std::to_string(i)));
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (proxy->held_count() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(proxy->held_count(), 200u);
  // The timer names itself once running (the first held note may have started it just now).
  const auto named_until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (threads_named("Updater proxy") == 0 && std::chrono::steady_clock::now() < named_until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_named("Updater proxy"), 1u);
}

// The CPU time this process used while `idle` ran, over the wall time it took.
double cpu_share_while(const std::function<void()>& idle) {
  auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu_now();
  const auto wall_before = std::chrono::steady_clock::now();
  idle();
  const std::chrono::duration<double> cpu = cpu_now() - cpu_before;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  return cpu.count() / wall.count();
}

// A service that says it is ready and then never reads: notes are forwarded into a full pipe
// without blocking their senders, nothing spins while the pipe stays full, and when the peer goes
// away every note still waiting for its reply completes with UNREACHABLE.
TEST_F(ProxyFixture, PeerThatNeverReadsNeitherBlocksSendersNorSpins) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  // Far more than the socket buffers hold, far less than the write queue's bound. A post that
  // waited on the peer would never end while it does not read: the posts run apart, and their end
  // is waited for (a sanitizer on loaded cores took 20 s for them), the peer closed if it never comes.
  std::vector<future_result_ptr> futures;
  auto posted = std::async(std::launch::async, [&futures] {
    for (int i = 0; i < 64; ++i) futures.push_back(post_status(std::string(64 * 1024, 'a' + i % 26)));
  });
  if (posted.wait_for(qorv::test::hung_bound()) != std::future_status::ready) {
    ::close(fd);
    posted.wait();
    FAIL() << "posting waited on the peer";
  }
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (proxy->pending_count() < futures.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(proxy->pending_count(), futures.size());
  for (auto& f : futures) EXPECT_FALSE(f->is_ready());
  EXPECT_LT(cpu_share_while([] { std::this_thread::sleep_for(1s); }), 0.5) << "something spins on the full pipe";
  ::close(fd);
  for (auto& f : futures) {
    ASSERT_TRUE(f->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(f->get()->result_code(), protocol::Result::UNREACHABLE);
  }
}

// A service that drips a message a byte per frame, a type field as long as any type may be, and
// then stalls half-way through its payload: the proxy keeps forwarding notes meanwhile, uses
// little CPU while it waits for the rest, and decodes the message once it is complete.
TEST_F(ProxyFixture, PeerDrippingALongTypeFieldStallsNothing) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  const std::string type(ipc::MessageBuffer::kMaxTypeLength, 't');
  const auto body = ipc::SerializeMessage(ipc::IpcMessage(type, std::string(4096, '\xff')));
  const size_t half = 4 + type.size() + 4 + 2048;
  for (size_t i = 0; i < half; ++i) ASSERT_TRUE(test::write_all(fd, test::frame(std::string(1, char(body[i])))));
  auto note = post_status("while dripping");
  protocol::Message forwarded;
  ASSERT_TRUE(read_forwarded(fd, forwarded));
  EXPECT_EQ(forwarded.path(), kStatus);
  EXPECT_LT(cpu_share_while([] { std::this_thread::sleep_for(500ms); }), 0.5) << "something spins on the stall";
  ASSERT_TRUE(test::write_all(fd, test::frame(std::string(body.begin() + half, body.end()))));
  // The completed message is no Message: logged, and the connection goes on.
  EXPECT_TRUE(LogLines::instance().wait_for("Failed to deserialize '\\xff\\xff"));
  protocol::Message reply = forwarded;
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  ASSERT_TRUE(test::write_all(fd, frame_of(reply)));
  ASSERT_TRUE(note->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(note->get()->result_code(), protocol::Result::SUCCESS);
  ::close(fd);
}

// While notes come and go the pipe client's thread may look for the next frame instead of
// sleeping; once they stop, the process is idle: no thread goes on spinning.
TEST_F(ProxyFixture, ProxyIdleAfterRoundTripsUsesNoProcessor) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 200; ++i) {
    auto note = post_status("round trip " + std::to_string(i));
    ASSERT_TRUE(answer_forwarded(fd));
    ASSERT_TRUE(note->wait_for(qorv::test::hung_ms()));
    ASSERT_EQ(note->get()->result_code(), protocol::Result::SUCCESS);
  }
  EXPECT_LT(cpu_share_while([] { std::this_thread::sleep_for(1s); }), 0.05) << "something spins while idle";
  ::close(fd);
}

// With its queue idle, the forwarding handler runs on the posting thread: the note is on its way
// and waits for its reply when the post returns.
// The bytes a payload packed from `s` serialises to.
std::string packed(const PluginInstallerStatus& s) {
  protocol::Message m;
  m.mutable_payload()->PackFrom(s);
  return m.payload().SerializeAsString();
}

// Posts, forwards and replies one after another on one thread, whose messages and reply reading
// keep their storage from one exchange to the next: each forward carries only its own post, and
// each sender sees exactly its own reply (a large one before a small one, a reply without a
// payload or a text after one with both, replies beyond what is kept, a post without a payload
// after posts with one, a reply payload with a field its type does not know).
TEST_F(ProxyFixture, EachExchangeCarriesNothingOfTheOneBefore) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  const std::string big(200 * 1024, 'b');
  const std::string unknown_field = "\x18\x05";  // field 3, the number 5
  const struct {
    std::string guid;        // posted; "-": a post without a payload
    std::string what;        // the reply's text
    bool payload;            // whether the reply has a payload
    std::string reply_guid;  // the reply payload's
    std::string extra = {};  // bytes after the reply payload's own fields
  } cases[] = {
      {"large post " + big, "large text " + big, true, "large reply " + big},
      {"small", "", true, "s"},
      {"no payload in the reply", "", false, ""},
      {std::string(3000, 'm'), "medium text " + std::string(3000, 'w'), true, std::string(3000, 'r')},
      {"after the medium one", "t", true, ""},  // a payload whose value is empty
      {"text only", "only a text", false, ""},
      {"-", "", true, "to a post without a payload"},
      {"a field unknown", "", true, "u", unknown_field},
      {"wider characters", "r\xc3\xa9sultat", true, "gr\xc3\xbc\xc3\x9f"},
      {"-", "", false, ""},
      {"last", "", true, "l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid.substr(0, 24));
    const bool post_payload = c.guid != "-";
    auto future = post_payload ? post_status(c.guid) : post_set_message(kStatus, nullptr);
    protocol::Message forwarded;
    ASSERT_TRUE(read_forwarded(fd, forwarded));
    // Exactly what a message of its own would have forwarded.
    protocol::Message expected;
    expected.set_msg_id(forwarded.msg_id());
    expected.set_verb(protocol::Message::SET);
    expected.set_path(kStatus);
    expected.set_origin("plugin_installer");
    if (post_payload) expected.mutable_payload()->PackFrom(status(c.guid));
    EXPECT_EQ(forwarded.SerializeAsString(), expected.SerializeAsString());

    protocol::Message reply = forwarded;
    reply.set_origin("peer");
    reply.mutable_result()->set_code(protocol::Result::SUCCESS);
    reply.mutable_result()->set_what(c.what);
    if (!c.payload)
      reply.clear_payload();
    else if (c.reply_guid.empty())
      reply.mutable_payload()->PackFrom(PluginInstallerStatus());
    else
      reply.mutable_payload()->PackFrom(status(c.reply_guid));
    std::string reply_bytes = reply.SerializeAsString();
    if (!c.extra.empty()) {
      // The payload last, its length grown by the extra bytes that follow its own fields.
      const std::string any = reply.payload().SerializeAsString() + c.extra;
      reply.clear_payload();
      reply_bytes = reply.SerializeAsString() + '\x32' + static_cast<char>(any.size()) + any;
    }
    const auto ipc_body = ipc::SerializeMessage(ipc::IpcMessage("protobuf", reply_bytes));
    ASSERT_TRUE(test::write_all(fd, test::frame(std::string(ipc_body.begin(), ipc_body.end()))));
    ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
    const auto done = future->get();
    EXPECT_EQ(done->result_code(), protocol::Result::SUCCESS);
    EXPECT_EQ(done->result_what(), c.what);
    const protocol::Message& answered = done->message();
    EXPECT_EQ(answered.path(), kStatus);
    EXPECT_EQ(answered.origin(), "plugin_installer");
    EXPECT_TRUE(answered.msg_id().empty());
    ASSERT_EQ(answered.has_payload(), c.payload);
    if (c.payload) {
      EXPECT_EQ(answered.payload().SerializeAsString(),
                packed(c.reply_guid.empty() ? PluginInstallerStatus() : status(c.reply_guid)) + c.extra);
    }
  }
  ::close(fd);
}

// Two senders wait at once and the peer answers the later first: whichever thread reads the
// replies, each sender gets its own payload and text, never the other's.
TEST_F(ProxyFixture, RepliesReadByOneSenderReachOnlyTheirOwn) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    struct sender {
      std::string guid;
      std::thread thread;
      bool answered = false;
      std::string what;
      std::string payload;
    } senders[2];
    for (int i = 0; i < 2; ++i) {
      auto& s = senders[i];
      s.guid = std::string(i == 0 ? 40 : 4000, static_cast<char>('a' + i)) + std::to_string(round);
      s.thread = std::thread([&s] {
        auto future = post_status(s.guid);
        if (!future->wait_for(qorv::test::hung_ms())) return;
        const auto done = future->get();
        s.answered = done->result_code() == protocol::Result::SUCCESS;
        s.what = done->result_what();
        s.payload = done->message().payload().SerializeAsString();
      });
    }
    protocol::Message forwarded[2];
    bool read = read_forwarded(fd, forwarded[0]) && read_forwarded(fd, forwarded[1]);
    for (int i = 1; read && i >= 0; --i) {
      PluginInstallerStatus posted;
      read = forwarded[i].payload().UnpackTo(&posted);
      protocol::Message reply = forwarded[i];
      reply.mutable_result()->set_code(protocol::Result::SUCCESS);
      reply.mutable_result()->set_what("for " + posted.integration_guid());
      reply.mutable_payload()->PackFrom(status("answer to " + posted.integration_guid()));
      read = read && test::write_all(fd, frame_of(reply));
    }
    for (auto& s : senders) s.thread.join();
    ASSERT_TRUE(read);
    for (const auto& s : senders) {
      EXPECT_TRUE(s.answered);
      EXPECT_EQ(s.what, "for " + s.guid);
      EXPECT_EQ(s.payload, packed(status("answer to " + s.guid)));
    }
  }
  ::close(fd);
}

// A sender that waits for its forwarded request's reply reads the pipe itself while the pipe
// client's I/O thread only waits for it: a reply the service sends once the sender reads is handled
// on the sender's thread. (A round whose reply the I/O thread took, having been busy when the sender
// came, is tried again with the next request.)
TEST_F(ProxyFixture, WaitingSenderHandlesItsReplyOnItsOwnThread) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  bool here = false;
  for (int round = 0; round < 20 && !here; ++round) {
    SCOPED_TRACE(round);
    LogLines::instance().clear();
    auto future = post_status("round " + std::to_string(round));
    protocol::Message reply;
    ASSERT_TRUE(read_forwarded(fd, reply));
    reply.mutable_result()->set_code(protocol::Result::SUCCESS);
    bool sent = false;
    proxy->help_until(
        [&] {
          if (!sent) sent = test::write_all(fd, frame_of(reply));
          return future->is_ready();
        },
        std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(future->wait_for(qorv::test::hung_ms()));
    EXPECT_EQ(future->get()->result_code(), protocol::Result::SUCCESS);
    here = LogLines::instance().logged_here("proxy received SET " + kStatus);
  }
  EXPECT_TRUE(here) << "no reply was handled on its waiting sender's thread";
  ::close(fd);
}

TEST_F(ProxyFixture, IdleProxyForwardsOnThePostingThread) {
  test::UnixSocketServer server(socket());
  start();
  const int fd = ready_peer(server);
  ASSERT_GE(fd, 0);
  auto note = post_status("on the poster");
  EXPECT_EQ(proxy->pending_count(), 1u);
  ASSERT_TRUE(answer_forwarded(fd));
  ASSERT_TRUE(note->wait_for(qorv::test::hung_ms()));
  EXPECT_EQ(note->get()->result_code(), protocol::Result::SUCCESS);
  ::close(fd);
}

}  // namespace
}  // namespace qorv::router
